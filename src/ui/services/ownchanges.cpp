/*
 * Merges three states: what a window loaded, what it shows now and what is current. Where shown
 * differs from loaded, the operator's change wins; elsewhere the current state is kept. The
 * overload with keyOf filters the result of the plain list merge, so that one key does not keep
 * both the operator's record and a rival one.
 */
#include "ui/services/ownchanges.h"

#include <algorithm>

namespace {

const std::string* Find(const TXmlAttrs& attrs, const std::string& name) {
  for (const auto& [n, v] : attrs)
    if (n == name) return &v;
  return nullptr;
}

bool Has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

TXmlAttrs OwnChangesOver(const TXmlAttrs& loaded, const TXmlAttrs& shown, const TXmlAttrs& current) {
  TXmlAttrs out;
  out.reserve(shown.size());
  for (const auto& [name, value] : shown) {
    const std::string* was = Find(loaded, name);
    const std::string* now = Find(current, name);
    // With 1 loaded and 2 current, a shown 1 gives 2 and a shown 3 gives 3. A name missing from
    // loaded counts as changed.
    const bool changed = !was || *was != value;
    out.emplace_back(name, changed || !now ? value : *now);
  }
  return out;
}

std::vector<std::string> OwnChangesOver(const std::vector<std::string>& loaded, const std::vector<std::string>& shown,
                                        const std::vector<std::string>& current) {
  std::vector<std::string> out;
  // Current entries keep their order and the operator's additions follow: loaded a, b, shown a, c
  // and current a, b, d give a, d, c.
  for (const std::string& name : current) {
    const bool takenAway = Has(loaded, name) && !Has(shown, name);
    if (!takenAway && !Has(out, name)) out.push_back(name);
  }
  for (const std::string& name : shown)
    if (!Has(loaded, name) && !Has(out, name)) out.push_back(name);
  return out;
}

std::vector<std::string> OwnChangesOver(const std::vector<std::string>& loaded, const std::vector<std::string>& shown,
                                        const std::vector<std::string>& current,
                                        const std::function<std::string(const std::string&)>& keyOf) {
  // The keys the operator set a record for, and those they took away.
  std::vector<std::string> shownKeys;
  for (const std::string& name : shown) shownKeys.push_back(keyOf(name));
  std::vector<std::string> ownKeys;
  for (const std::string& name : shown)
    if (!Has(loaded, name)) ownKeys.push_back(keyOf(name));
  // A key gone from shown altogether counts as the operator's too, so a newer current record under
  // it is dropped as well.
  for (const std::string& name : loaded)
    if (!Has(shownKeys, keyOf(name))) ownKeys.push_back(keyOf(name));
  std::vector<std::string> out;
  // If k=1 was loaded, k=2 is shown and k=3 is current, the plain merge gives k=3 and k=2; only
  // k=2, being shown, passes here.
  for (const std::string& name : OwnChangesOver(loaded, shown, current))
    if (Has(shown, name) || !Has(ownKeys, keyOf(name))) out.push_back(name);
  return out;
}
