// A list of one-byte heap arrays, one per character of a PIN under the weak-PIN rule. The bytes
// are wiped before they are freed.
#ifndef PINPAD_CBYTELIST_H
#define PINPAD_CBYTELIST_H

#include "krwcoll.h"

class CBYTEList {
 public:
  explicit CBYTEList(std::uint32_t blockSize = 10) : m_list(blockSize) {}
  virtual ~CBYTEList();
  CBYTEList(const CBYTEList&) = delete;
  CBYTEList& operator=(const CBYTEList&) = delete;

  // Appends a heap copy of the byte. Throws KRW::CKrwException when memory runs out.
  void AddByte(unsigned char byte);

  KRW::CKrwList<unsigned char*>& List() { return m_list; }
  const KRW::CKrwList<unsigned char*>& List() const { return m_list; }

 private:
  KRW::CKrwList<unsigned char*> m_list;
};

#endif
