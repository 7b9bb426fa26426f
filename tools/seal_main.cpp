// zavrix-seal: makes prompt keys and seals or opens prompt files for deployers.
//
//   zavrix-seal keygen               print a new key (64 hex digits)
//   zavrix-seal seal INPUT OUTPUT    seal the UTF-8 text file INPUT into OUTPUT
//   zavrix-seal open INPUT           print the text sealed in INPUT
//
// The key comes from the environment variable AES_KEY only: a key on the
// command line would be visible to other users of the machine.
#include "backend/keys.h"
#include "encrypt/aes_crypto.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr const char* kUsage =
    "usage: zavrix-seal keygen\n"
    "       zavrix-seal seal INPUT OUTPUT\n"
    "       zavrix-seal open INPUT\n"
    "seal and open take the key from the environment variable AES_KEY (64 hex digits).\n";

// A clear failure with its own message; main prints it and exits with 1.
struct Failure {
  std::string message;
};

zavrix::AesKey key_from_environment() {
  const char* text = std::getenv("AES_KEY");
  if (text == nullptr || *text == '\0') {
    throw Failure{"AES_KEY is not set; make a key with 'zavrix-seal keygen' and export it"};
  }
  std::string copy(text);
  const std::optional<zavrix::AesKey> key = zavrix::decode_aes_key(copy);
  zavrix::secure_erase({reinterpret_cast<unsigned char*>(copy.data()), copy.size()});
  if (!key) throw Failure{"AES_KEY is not 64 hexadecimal digits"};
  return *key;
}

std::string read_input(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw Failure{path + " is a directory"};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot open " + path};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Failure{"cannot read " + path};
  return text;
}

int keygen() {
  auto key = zavrix::generate_key();
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : key) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0f];
  }
  zavrix::secure_erase(key);
  std::cout << hex << '\n' << std::flush;
  zavrix::secure_erase({reinterpret_cast<unsigned char*>(hex.data()), hex.size()});
  if (!std::cout) throw Failure{"cannot write to standard output"};
  return 0;
}

int seal(const std::string& input, const std::string& output) {
  auto key = key_from_environment();
  std::string text = read_input(input);
  if (!zavrix::is_valid_utf8(text)) {
    zavrix::secure_erase(key);
    throw Failure{input + " is not valid UTF-8 text"};
  }
  try {
    zavrix::encrypt_to_file(text, key, output);
  } catch (...) {
    zavrix::secure_erase(key);
    throw;
  }
  zavrix::secure_erase(key);
  return 0;
}

int open(const std::string& input) {
  auto key = key_from_environment();
  std::string text;
  try {
    text = zavrix::decrypt_from_file(input, key);
  } catch (const std::exception& e) {
    zavrix::secure_erase(key);
    throw Failure{"cannot open " + input + ": " + e.what()};
  }
  zavrix::secure_erase(key);
  // The text exactly as sealed, nothing added, so it can be piped back to seal.
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  if (!std::cout) throw Failure{"cannot write to standard output"};
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  try {
    if (command == "keygen" && argc == 2) return keygen();
    if (command == "seal" && argc == 4) return seal(argv[2], argv[3]);
    if (command == "open" && argc == 3) return open(argv[2]);
    std::cerr << kUsage;
    return 2;
  } catch (const Failure& failure) {
    std::cerr << "zavrix-seal: " << failure.message << '\n';
  } catch (const std::exception& e) {
    std::cerr << "zavrix-seal: " << e.what() << '\n';
  }
  return 1;
}
