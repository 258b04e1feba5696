// Usage log of key insertions, removals and signatures, and the small Base64 codec it uses.
//
// Each record is one line "[yyyy.mm.dd-hh:mm:ss.mmm][user][serial][action]\r\n", stored
// Base64-encoded and followed by "\r\n", appended to one of two files in the log directory that
// take turns: file 1 fills up to the switch size, then file 2; once both are full the older one
// is emptied and takes the next records. The daemon and every token-library process write the
// same files without a lock: each record is one append.
#ifndef KRW_KAVROLOG_H
#define KRW_KAVROLOG_H

#include <cstddef>
#include <ctime>

namespace OS {

class CKavroLog {
 public:
  enum { LOG_INSERT = 0, LOG_REMOVE = 1, LOG_SIGN = 2 };
  // A file takes records while it is smaller than this many bytes.
  static constexpr int kSwitchSize = 614400;
  // Size of the path buffers below.
  static constexpr size_t kPathSize = 256;
  // Longest plain record line.
  static constexpr size_t kMaxLine = 2048;

  // Appends a record of the action (LOG_INSERT, LOG_REMOVE or LOG_SIGN) for the key's serial
  // number (its first 16 characters at most; a field of 16 bytes need not be terminated).
  // Nothing is reported: a failure leaves the log as it was.
  static void WriteLog(int type, const char* serial);

  // Makes sure the directory and both files exist, chooses the file for the next record and
  // copies its path to path (size bytes, kPathSize by default); false when no file is ready.
  static bool Init(char* path, size_t size = kPathSize);

  // The log directory's path / the path of a file in it, copied to path; returns path.
  static char* GetTmpPath(char* path, size_t size = kPathSize);
  static char* GetFilePath(char* path, const char* name, size_t size = kPathSize);

  // Status of the entry itself (links are not followed): false only when it does not exist.
  static bool IsFileEXist(const char* path);
  // Size in bytes (0 when the status cannot be had), modification time (0 likewise).
  static int get_file_size(const char* path);
  static time_t get_file_time(const char* path);
};

}  // namespace OS

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
// A new NUL-terminated text of 4 * ceil(length / 3) characters; release with base64_free.
char* base64_encode(const unsigned char* data, int length);
// Decodes a NUL-terminated text into a new buffer of the bytes followed by a zero byte, their
// number in *length; the first bad group of four characters gives an empty result (count 0).
// Release with base64_free.
unsigned char* base64_decode(const char* text, int* length);
// With text and out null: n * 3 / 4, the size out needs. Otherwise decodes the n characters
// (skipping CR and LF between groups) into out, or only counts when out is null, up to the
// first bad group; returns the number of bytes.
int decode(const char* text, int n, unsigned char* out);
void base64_free(void* p);

#endif
