// bank-sign SERIAL SUBJECT TEXT: one GetSignature of the one plugged-in key through the installed
// bank plug-in, as a bank's signing page makes it through a bridge, in a process of its own: the
// size query, then the signing call with the rooms it reported, SHA-256. The build is chosen by
// the serial's second character (librnbsQVTK72.so or librnbsQVTK73.so, loaded by path,
// RTLD_LOCAL). SUBJECT names the certificate; TEXT is the bank's text as it stands (its items,
// when the key is to show and confirm it). The PIN comes from the PIN pad (KavroT_LoginEx): a PIN
// pad daemon must be there to type it. Prints "signed N bytes in M ms" and exits 0, or 1 with the
// failing call and its code (2 for a wrong command line). Test equipment, never installed.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "KavroPaths.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "bank-sign: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bank-sign SERIAL SUBJECT TEXT\n");
    return 2;
  }
  const std::string serial = argv[1];
  std::string subject = argv[2];
  std::string text = argv[3];
  std::string hash = "SHA256";
  if (serial.size() < 2) return Fail("serial too short");
  const auto start = std::chrono::steady_clock::now();
  const std::string path = std::string(KavroPaths::kInstallDir) +
                           (serial[1] == '2' ? KavroPaths::kBankPlugin72
                                             : KavroPaths::kBankPlugin73);
  void* plugin = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) return Fail(std::string("cannot load ") + path + ": " + ::dlerror());
  using SignFn = int(char*, int, char*, int, char*, int, char*, int*, char*, int*);
  auto sign = reinterpret_cast<SignFn*>(::dlsym(plugin, "GetSignature"));
  if (sign == nullptr) return Fail("the plug-in lacks GetSignature");
  int sigLen = 0, certLen = 0;
  int rc = sign(&text[0], static_cast<int>(text.size()), &subject[0],
                static_cast<int>(subject.size()), &hash[0], static_cast<int>(hash.size()), nullptr,
                &sigLen, nullptr, &certLen);
  if (rc != 0) return Fail("GetSignature's size query " + std::to_string(rc));
  std::vector<char> signature(static_cast<std::size_t>(sigLen) + 1);
  std::vector<char> certificate(static_cast<std::size_t>(certLen) + 1);
  rc = sign(&text[0], static_cast<int>(text.size()), &subject[0],
            static_cast<int>(subject.size()), &hash[0], static_cast<int>(hash.size()),
            signature.data(), &sigLen, certificate.data(), &certLen);
  if (rc != 0) return Fail("GetSignature " + std::to_string(rc));
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  std::printf("signed %d bytes in %lld ms\n", sigLen, ms);
  return 0;
}
