#include "screen/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <string>

namespace qd {
namespace {

// One encoder and its output buffer, kept by each thread that encodes: a fresh encoder and a
// fresh buffer for every frame cost more than the encoding itself (their memory is faulted in
// anew each time). The buffer is ours, of the worst-case size for the picture, so the encoder
// never reallocates it. Released when the thread ends, the buffer before the encoder.
class Encoder {
 public:
  Encoder() : handle_(tjInitCompress()) {}
  ~Encoder() {
    tjFree(buffer_);
    if (handle_ != nullptr) tjDestroy(handle_);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  Result<std::vector<std::uint8_t>> encode(const Picture& img) {
    if (handle_ == nullptr) return Error{tjGetErrorStr2(nullptr)};
    const unsigned long need = tjBufSize(img.width(), img.height(), kSubsampling);
    if (need == static_cast<unsigned long>(-1)) return Error{tjGetErrorStr2(nullptr)};
    if (need > capacity_) {
      tjFree(buffer_);
      capacity_ = 0;
      buffer_ = tjAlloc(int(std::min<unsigned long>(need, INT_MAX)));
      if (buffer_ == nullptr) return Error{"out of memory"};
      capacity_ = need;
    }
    unsigned long size = capacity_;
    if (tjCompress2(handle_, img.data(), img.width(), int(img.rowBytes()), img.height(), TJPF_RGBA,
                    &buffer_, &size, kSubsampling, kJpegQuality, TJFLAG_NOREALLOC) != 0) {
      return Error{tjGetErrorStr2(handle_)};
    }
    return std::vector<std::uint8_t>(buffer_, buffer_ + size);
  }

 private:
  static constexpr int kSubsampling = TJSAMP_420;

  tjhandle handle_;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace

Result<std::vector<std::uint8_t>> encodeJPEG(const Picture& img) {
  if (img.width() < 1 || img.height() < 1) return Error{"empty picture"};
  thread_local Encoder encoder;
  return encoder.encode(img);
}

}  // namespace qd
