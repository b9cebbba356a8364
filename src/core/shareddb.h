// Connections lent to threads that live shorter than the program (a bell's
// sound thread and its senders) for a few reads at a time.
//
// A connection of its own for each such thread would cost a descriptor that
// sqlite keeps after the close while any other connection of the process
// holds a lock on the same file (and a WAL connection always holds one): a
// lesson change of hundreds of bells would leave hundreds of descriptors
// open on the database for good. A handful of shared connections, each lent
// to one thread at a time, keep the count flat however many bells ring.
#pragma once

#include <cstddef>
#include <memory>

class TThreadDB;

class TSharedDBLease {
 public:
  // Borrows a connection; blocks while every one of them is lent.
  TSharedDBLease();
  // Gives it back.
  ~TSharedDBLease();
  TSharedDBLease(const TSharedDBLease&) = delete;
  TSharedDBLease& operator=(const TSharedDBLease&) = delete;

  TThreadDB& db() { return *db_; }

  // At most so many connections are made.
  static constexpr std::size_t kMaxConnections = 4;

 private:
  std::unique_ptr<TThreadDB> db_;
};

// Closes the connections not lent now (the program's end, or a move of its
// folder); lent ones close when given back.
void CloseSharedDatabases();
