/*
 * Frees every one-byte element after zeroing its byte with a volatile write. AddByte hands
 * ownership to the list only once AddTail succeeds.
 */
#include "CBYTEList.h"

#include <memory>

CBYTEList::~CBYTEList() {
  for (KRW::POSITION pos = m_list.GetHeadPosition(); pos != nullptr;) {
    unsigned char* element = m_list.GetNext(pos);
    *static_cast<volatile unsigned char*>(element) = 0;
    delete[] element;
  }
  m_list.RemoveAll();
}

void CBYTEList::AddByte(unsigned char byte) {
  std::unique_ptr<unsigned char[]> element(new unsigned char[1]{byte});
  m_list.AddTail(element.get());
  element.release();
}
