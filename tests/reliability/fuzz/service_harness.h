// The real service for the fuzz targets that speak HTTP: set up once per
// process in a scratch source-layout root and served on a free loopback port
// from its own thread. Around its folders lie decoy files holding
// kDecoyMarker (outside the front end, beside it, behind a symbolic link, and
// record files whose names only an invalid id could reach), so a target can
// tell at once when an answer came from a file it must never serve.
//
// The chat proxy address is a closed port and the speech client is a stand-in,
// so no request reaches anything outside; the export folder named in a body
// is dropped before the export runs, so the fuzzer cannot create folders
// outside the root.
#pragma once

#include "backend/http_server.h"
#include "backend/service.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace zavrix::fuzz {

class ServiceHarness {
 public:
  // Set up on first use; lives until the process ends.
  static ServiceHarness& instance();

  unsigned short port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  const Service& service() const { return *service_; }

  // Sends the bytes on a new connection, ends the sending side and returns
  // everything the server wrote until it closed. An answer that does not end
  // within 30 s is a property failure (the server hung).
  std::string exchange(std::string_view bytes) const;

  // The files the static mount may serve: content by path below frontend/.
  const std::map<std::string, std::string>& frontend_files() const { return frontend_files_; }
  // The records the detail route may answer: file content by session id.
  const std::map<std::string, std::string>& records() const { return records_; }

  // "Host: 127.0.0.1:PORT\r\n".
  std::string host_header() const;

 private:
  ServiceHarness();
  std::filesystem::path root_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<HttpServer> server_;
  unsigned short port_ = 0;
  std::map<std::string, std::string> frontend_files_;
  std::map<std::string, std::string> records_;
};

// Fails the property when an answer holds a decoy, the signing secret or the
// prompt key. `input` is what was sent: a marker the input itself carries may
// come back in an echo and proves nothing.
void check_nothing_leaked(std::string_view input, std::string_view answer);

// Percent-encodes every byte.
std::string percent_encode_all(std::string_view bytes);

}  // namespace zavrix::fuzz
