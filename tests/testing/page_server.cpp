#include "testing/page_server.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#ifndef QD_PAGE_SERVER_SCRIPT
#error "QD_PAGE_SERVER_SCRIPT must name tests/testing/page_server.py"
#endif

extern char** environ;

namespace qd::testing {
namespace {

constexpr const char* python = "/usr/bin/python3";

// Reads one line from `fd`; empty when the writer ends first.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

}  // namespace

std::unique_ptr<PageServer> PageServer::start() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qd-pages-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return nullptr;
  std::unique_ptr<PageServer> server(new PageServer);
  server->dir_ = pattern;

  int out[2];
  if (pipe(out) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string script = QD_PAGE_SERVER_SCRIPT;
  std::string dir = server->dir_.string();
  char* argv[] = {const_cast<char*>(python), script.data(), dir.data(), nullptr};
  const int spawned = posix_spawn(&server->pid_, python, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    server->pid_ = -1;
    close(out[0]);
    return nullptr;
  }
  const std::string ready = readLine(out[0]);  // "http PORT https PORT", once it listens
  close(out[0]);
  if (std::sscanf(ready.c_str(), "http %d https %d", &server->httpPort_, &server->httpsPort_) !=
      2) {
    return nullptr;
  }
  return server;
}

PageServer::~PageServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string PageServer::httpURL() const {
  return "http://127.0.0.1:" + std::to_string(httpPort_);
}

std::string PageServer::httpsURL() const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_);
}

std::string PageServer::caFile() const {
  return (dir_ / "ca.pem").string();
}

void PageServer::page(std::string_view path, int status, std::string_view body,
                      std::string_view options) {
  const std::string file = "page" + std::to_string(++pages_);
  std::ofstream(dir_ / file, std::ios::binary).write(body.data(), body.size());
  // The server reads the routes on every request; the last line for a path wins.
  std::ofstream(dir_ / "routes", std::ios::app)
      << path << ' ' << status << ' ' << file << ' ' << options << '\n';
}

std::vector<PageRequest> PageServer::requests() const {
  std::vector<PageRequest> out;
  std::ifstream log(dir_ / "requests.log");
  std::string line;
  while (std::getline(log, line)) {
    PageRequest r;
    std::istringstream fields(line);
    std::getline(fields, r.scheme, '\t');
    std::getline(fields, r.requestLine, '\t');
    std::getline(fields, r.cacheControl, '\t');
    const auto first = r.requestLine.find(' ');
    const auto last = r.requestLine.rfind(' ');
    if (first != std::string::npos && last > first) {
      r.target = r.requestLine.substr(first + 1, last - first - 1);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qd::testing
