// What a dialog's OK sends. A dialog shows the server's values as they were
// when it opened, and a colleague (a remote console, another window) may
// change some of them while it is open. OK sends the operator's own changes
// over the values as they are now: what the operator left alone keeps the
// colleague's value; where both changed a value, the later OK wins.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/xmlenvelope.h"

// Values by name. loaded: as the dialog showed them when it opened; shown: as
// its controls hold them at OK; current: the server's now. The result has
// shown's names in shown's order: a value the operator changed (shown differs
// from loaded) as shown, any other as current (as shown when current lacks it).
TXmlAttrs OwnChangesOver(const TXmlAttrs& loaded, const TXmlAttrs& shown, const TXmlAttrs& current);

// A list of names (a zone's devices): the current list, without the names
// the operator took away and with those they added, in current's order and
// the added ones after it.
std::vector<std::string> OwnChangesOver(const std::vector<std::string>& loaded, const std::vector<std::string>& shown,
                                        const std::vector<std::string>& current);

// A list of records, each given as one name (all its fields) and known by a
// key (keyOf): as above, and where the operator gave a key a record of their
// own (added or changed) or took its record away, a colleague's record of
// that key gives way: the later OK wins.
std::vector<std::string> OwnChangesOver(const std::vector<std::string>& loaded, const std::vector<std::string>& shown,
                                        const std::vector<std::string>& current,
                                        const std::function<std::string(const std::string&)>& keyOf);
