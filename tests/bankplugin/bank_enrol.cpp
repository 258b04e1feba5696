// bank-enrol [--request|--write] SERIAL OUT-DIR [REQUEST]: enrols the one plugged-in key
// through the installed bank plug-in, as a bank's enrolment page does, in a process of its own.
// The build is chosen by the serial's second character (librnbsQVTK72.so or librnbsQVTK73.so,
// loaded by path, RTLD_LOCAL). With --request it ends after step 2; with --write it takes only
// step 3, in a process that gave no PIN, as a bank's page that downloads the issued certificates
// later does.
//   1. CreatePKCS10(REQUEST, SERIAL); the default request is one RSA-2048 pair of type "2":
//      "CN=Test Customer,OU=Retail,T=S,O=Test Bank,C=CN|RSA2048|SHA256|2". The key asks for
//      the user PIN on the PIN pad (KavroT_LoginEx): a PIN pad daemon must be there to type it.
//   2. A test CA made with the openssl command (OUT-DIR/ca.key and ca.pem, made when absent)
//      issues a certificate for each request (OUT-DIR/reqN.pem, certN.pem; SM2 requests are
//      verified with the default user ID).
//   3. WritePKCS7 of the certificates, PEM texts joined by "||".
// Prints "request N ok", "certificate N <subject>" and "written"; exits 0, or 1 with the failing
// step and its code (2 for a wrong command line). Test equipment, never installed.
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KavroPaths.h"

namespace {

const char kDefaultRequest[] =
    "CN=Test Customer,OU=Retail,T=S,O=Test Bank,C=CN|RSA2048|SHA256|2";

int Fail(const std::string& what) {
  std::fprintf(stderr, "bank-enrol: %s\n", what.c_str());
  return 1;
}

// Runs a command through the shell; its exit status (-1 when it could not run).
int Run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status == -1 ? -1 : WEXITSTATUS(status);
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find("||", at);
    parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 2;
  }
}

using WriteFn = int(char*, char*, int);

// Step 3: WritePKCS7 of OUT-DIR/cert1.pem, cert2.pem, ... joined by "||": the first count of
// them, or (count 0) every one there.
int Write(WriteFn* write, std::string serial, const std::string& dir, int count) {
  std::string certificates;
  for (int n = 1; count == 0 || n <= count; ++n) {
    std::string text;
    if (!ReadFile(dir + "/cert" + std::to_string(n) + ".pem", text)) break;
    certificates += (n == 1 ? "" : "||") + text;
  }
  if (certificates.empty()) return Fail("no certificate in " + dir);
  const int rc = write(&serial[0], &certificates[0], static_cast<int>(certificates.size()));
  if (rc != 0) return Fail("WritePKCS7 " + std::to_string(rc));
  std::printf("written\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool requestOnly = mode == "--request";
  const bool writeOnly = mode == "--write";
  if (requestOnly || writeOnly) {
    --argc;
    ++argv;
  }
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr,
                 "usage: bank-enrol [--request|--write] SERIAL OUT-DIR [REQUEST]\n");
    return 2;
  }
  std::string serial = argv[1];
  const std::string dir = argv[2];
  std::string request = argc == 4 ? argv[3] : kDefaultRequest;
  if (serial.size() < 2) return Fail("serial too short");

  const std::string path = std::string(KavroPaths::kInstallDir) +
                           (serial[1] == '2' ? KavroPaths::kBankPlugin72
                                             : KavroPaths::kBankPlugin73);
  void* plugin = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) return Fail(std::string("cannot load ") + path + ": " + ::dlerror());
  using CreateFn = int(char*, int, char*, char*, int*);
  auto create = reinterpret_cast<CreateFn*>(::dlsym(plugin, "CreatePKCS10"));
  auto write = reinterpret_cast<WriteFn*>(::dlsym(plugin, "WritePKCS7"));
  if (create == nullptr || write == nullptr) return Fail("the plug-in lacks the enrolment exports");

  if (writeOnly) return Write(write, serial, dir, 0);
  std::vector<char> out(16384, '\0');
  int outLen = static_cast<int>(out.size());
  int rc = create(&request[0], static_cast<int>(request.size()), &serial[0], out.data(), &outLen);
  if (rc != 0) return Fail("CreatePKCS10 " + std::to_string(rc));
  const std::vector<std::string> requests = Split(std::string(out.data(), outLen));

  if (Run("test -f " + Quote(dir + "/ca.pem")) != 0 &&
      Run("openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -keyout " +
          Quote(dir + "/ca.key") + " -out " + Quote(dir + "/ca.pem") +
          " -subj '/C=CN/O=Test Bank/CN=Test Bank CA'") != 0) {
    return Fail("openssl could not make the test CA in " + dir);
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::printf("request %zu ok\n", i + 1);
    std::string body;
    for (char c : requests[i]) {
      if (c != '\n') body += c;
    }
    std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
    pem += "-----END CERTIFICATE REQUEST-----\n";
    const std::string n = std::to_string(i + 1);
    const std::string req = dir + "/req" + n + ".pem", cert = dir + "/cert" + n + ".pem";
    if (!WriteFile(req, pem)) return Fail("cannot write " + req);
    // An SM2 request is signed with the default user ID.
    const bool sm2 = Run("openssl req -in " + Quote(req) + " -noout -text | grep -q SM2") == 0;
    if (Run("openssl x509 -req -days 365 -in " + Quote(req) + " -CA " + Quote(dir + "/ca.pem") +
            " -CAkey " + Quote(dir + "/ca.key") + " -set_serial " + std::to_string(1000 + i) +
            (sm2 ? " -vfyopt distid:1234567812345678" : "") + " -out " + Quote(cert)) != 0) {
      return Fail("openssl could not issue certificate " + n);
    }
    FILE* p = ::popen(("openssl x509 -in " + Quote(cert) + " -noout -subject").c_str(), "r");
    char line[512] = {};
    if (p != nullptr) {
      if (std::fgets(line, sizeof(line), p) == nullptr) line[0] = '\0';
      ::pclose(p);
    }
    std::printf("certificate %s %s", n.c_str(), line);
  }
  if (requestOnly) return 0;
  return Write(write, serial, dir, static_cast<int>(requests.size()));
}
