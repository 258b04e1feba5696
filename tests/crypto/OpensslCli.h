// Runs the openssl command on files in a private temporary folder (isolated tests only).
#ifndef RNB_TESTS_CRYPTO_OPENSSLCLI_H
#define RNB_TESTS_CRYPTO_OPENSSLCLI_H

#include <string>
#include <vector>

namespace OpensslCli {

struct Result {
    int status = -1;     // exit status
    std::string output;  // standard output and standard error
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string Write(const std::string& name, const std::vector<unsigned char>& data) const;
    std::vector<unsigned char> Read(const std::string& name) const;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Runs "openssl <args>" (arguments separated by blanks; no shell quoting needed for our paths).
Result Run(const std::string& args);

}  // namespace OpensslCli

#endif
