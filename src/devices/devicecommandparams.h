// Pieces the smaller DEVICEMANAGER command units share: strict reading of a
// request's boolean and integer parameters, and the reply of a list command
// that shows a table's rows as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/xmlenvelope.h"

class TThreadDB;

// The i-th parameter as a boolean / a 32-bit integer; anything else throws,
// so the command ends with the exception answer before it changes anything.
bool BoolParamOrRaise(const TRequestReader& doc, std::size_t i);
int IntParamOrRaise(const TRequestReader& doc, std::size_t i);

// Runs sql and answers COUNT and one element named item per row, whose
// attributes are the given (attribute, column) pairs in order; a failed read
// answers the query error with errorText.
void ListRowsReply(TThreadDB& db, const std::string& sql, std::string_view errorText, const std::string& item,
                   const TXmlAttrs& columns, std::string& retstr);
