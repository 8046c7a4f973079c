#include "screen/jpeg.h"

#include <turbojpeg.h>

#include <string>

namespace qd {
namespace {

class Compressor {
 public:
  Compressor() : handle_(tjInitCompress()) {}
  ~Compressor() {
    if (handle_ != nullptr) tjDestroy(handle_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  tjhandle get() const noexcept { return handle_; }

 private:
  tjhandle handle_;
};

// The encoder's output buffer, which it allocates and grows itself.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  ~OutputBuffer() { tjFree(data_); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  unsigned char** address() noexcept { return &data_; }
  const unsigned char* data() const noexcept { return data_; }

 private:
  unsigned char* data_ = nullptr;
};

}  // namespace

Result<std::vector<std::uint8_t>> encodeJPEG(const Picture& img) {
  if (img.width() < 1 || img.height() < 1) return Error{"empty picture"};
  Compressor compressor;
  if (compressor.get() == nullptr) return Error{tjGetErrorStr2(nullptr)};
  OutputBuffer out;  // declared after the compressor, so freed before it
  unsigned long size = 0;
  if (tjCompress2(compressor.get(), img.data(), img.width(), int(img.rowBytes()), img.height(),
                  TJPF_RGBA, out.address(), &size, TJSAMP_420, kJpegQuality, 0) != 0) {
    return Error{tjGetErrorStr2(compressor.get())};
  }
  return std::vector<std::uint8_t>(out.data(), out.data() + size);
}

}  // namespace qd
