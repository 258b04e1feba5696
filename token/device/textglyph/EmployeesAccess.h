// Access to the fallback table that works at any time, also during static initialisation.
#ifndef TEXTGLYPH_EMPLOYEESACCESS_H
#define TEXTGLYPH_EMPLOYEESACCESS_H

#include "textglyph/TextConvert.h"

namespace textglyph_detail {
const EmployeeTable& Table();
}  // namespace textglyph_detail

#endif
