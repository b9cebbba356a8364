// The shape every command family shares: one router per family that reads the
// command name from the request, runs the matching handler on the caller's
// database object and leaves the handler's reply text (without the THAPPSERVER
// envelope) in reply. An unknown command leaves reply empty. Handlers throw
// for the caller's router to turn into the STATUS error reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class TRequestReader;
class TThreadDB;

using TCommandFamilyRouter = void (*)(const TRequestReader& request, std::string& reply, TThreadDB& db);

// A family's table of command name to member function; families look names up
// with FindCommand instead of chains of string compares.
template <class TFamily>
struct TCommandEntry {
  const char* name;
  void (TFamily::*handler)(const TRequestReader& request, std::string& reply, TThreadDB& db);
};

template <class TFamily, std::size_t N>
const TCommandEntry<TFamily>* FindCommand(const TCommandEntry<TFamily> (&table)[N], std::string_view name) {
  for (const auto& e : table)
    if (name == e.name) return &e;
  return nullptr;
}

// The router of a family (TFamily::Find over its table): runs the request's
// command on a fresh handler object. An unknown command leaves reply empty.
// The request's type is left to the caller (a TRequestReader) so that this
// header needs no XML.
template <class TFamily, class TRequest>
void RunFamilyCommand(const TRequest& request, std::string& reply, TThreadDB& db) {
  reply.clear();
  const TCommandEntry<TFamily>* entry = TFamily::Find(request.CommandName());
  if (!entry) return;
  TFamily handlers;
  (handlers.*(entry->handler))(request, reply, db);
}
