// Character classes by Unicode general category and the White_Space property, from the
// library's character data.
#include <utf8proc.h>

#include "unicode/unicode.h"

namespace unicode {
namespace {

utf8proc_category_t CategoryOf(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

}  // namespace

bool IsSpace(char32_t c) {
  // Listed by hand because White_Space is not a general category: tab and line feed are control
  // characters there.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsFormat(char32_t c) { return CategoryOf(c) == UTF8PROC_CATEGORY_CF; }

bool IsPunct(char32_t c) {
  utf8proc_category_t k = CategoryOf(c);
  // Relies on utf8proc numbering the punctuation categories consecutively from PC to PO; the
  // symbol and letter tests use their own runs likewise.
  return k >= UTF8PROC_CATEGORY_PC && k <= UTF8PROC_CATEGORY_PO;
}

bool IsSymbol(char32_t c) {
  utf8proc_category_t k = CategoryOf(c);
  return k >= UTF8PROC_CATEGORY_SM && k <= UTF8PROC_CATEGORY_SO;
}

bool IsLetter(char32_t c) {
  utf8proc_category_t k = CategoryOf(c);
  return k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_LO;
}

// Decimal digits of any script count, such as U+0663, but superscript two (U+00B2) does not, being
// category No.
bool IsDigit(char32_t c) { return CategoryOf(c) == UTF8PROC_CATEGORY_ND; }

}  // namespace unicode
