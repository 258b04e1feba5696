// The key display's font file held in memory.
//
// `CLoadFontMap` reads a font file whole when it is constructed; the token library keeps one
// instance, `mapLoad`, built while the library is loaded from FontLib.map in the installation
// directory. The bytes are never written after loading. A missing or unreadable file is not
// reported: GetLength() is then 0, which consumers take as "no font".
#ifndef TEXTGLYPH_LOADFONTMAP_H
#define TEXTGLYPH_LOADFONTMAP_H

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
  const unsigned char* GetData() const { return data.get(); }

 private:
  void Load(const char* path);

  std::unique_ptr<unsigned char[]> data;  // the file's bytes and 16 bytes more
  std::uint32_t length = 0;
  bool loaded = false;
};

// The token library's font, read at load.
extern CLoadFontMap mapLoad;

#endif
