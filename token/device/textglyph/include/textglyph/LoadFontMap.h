// The key display's font file held in memory.
//
// `CLoadFontMap` takes a font file whole when it is constructed; the token library keeps one
// instance, `mapLoad`, built while the library is loaded from FontLib.map in the installation
// directory. The file is mapped (private, copy on write), so loading costs no reading and a glyph
// lookup touches only the pages it uses; where it cannot be mapped it is read. The bytes are
// never written after loading, and 16 zero bytes follow them either way. A missing or unreadable
// file is not reported: GetLength() is then 0, which consumers take as "no font".
#ifndef TEXTGLYPH_LOADFONTMAP_H
#define TEXTGLYPH_LOADFONTMAP_H

#include <cstddef>
#include <cstdint>
#include <memory>

class CLoadFontMap {
 public:
  // Reads FontLib.map of the installation directory.
  CLoadFontMap();
  // Reads the font file at `path`.
  explicit CLoadFontMap(const char* path);
  ~CLoadFontMap();
  CLoadFontMap(const CLoadFontMap&) = delete;
  CLoadFontMap& operator=(const CLoadFontMap&) = delete;

  // The file's length when it was wholly read, else 0.
  std::uint32_t GetLength() const { return loaded ? length : 0; }
  // The bytes, whatever the loaded flag says: null when no buffer was allocated (the file
  // could not be opened), still set after a short read.
  const unsigned char* GetData() const { return mapped != nullptr ? mapped : data.get(); }

 private:
  void Load(const char* path);
  bool Map(int fd);
  bool Read(int fd);

  std::unique_ptr<unsigned char[]> data;  // when read: the file's bytes and 16 bytes more
  unsigned char* mapped = nullptr;        // when mapped: the file's pages, then zero pages
  std::size_t mappedLength = 0;
  std::uint32_t length = 0;
  bool loaded = false;
};

// The token library's font, read at load.
extern CLoadFontMap mapLoad;

#endif
