/*
 * Gives tests a private temporary folder and a way to run the openssl command over files in it.
 * TempDir creates a unique folder under /tmp, Write and Read move bytes in and out by bare file
 * name, and the destructor removes the folder with its contents. Run hands its arguments to a
 * shell through popen, collecting output and errors together.
 */
#include "OpensslCli.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace OpensslCli {

TempDir::TempDir() {
    char tmpl[] = "/tmp/rnb-crypto-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::Write(const std::string& name, const std::vector<unsigned char>& data) const {
    const std::string path = m_path + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
    return path;
}

std::vector<unsigned char> TempDir::Read(const std::string& name) const {
    std::ifstream in(m_path + "/" + name, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

Result Run(const std::string& args) {
    Result r;
    FILE* pipe = popen(("openssl " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) r.output.append(buf, n);
    const int status = pclose(pipe);
    // status stays -1 when the pipe cannot be opened or openssl does not exit normally.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace OpensslCli
