/*
 * Copies the text, storing an empty string for a null pointer.
 */
#include "log/QMException.h"

namespace zel {

QMException::QMException(const char* text, int errorCode) : code(errorCode), message(text ? text : "") {}

}  // namespace zel
