/*
 * Holds the one shared reference to the running client server behind a getter and setter.
 */
#include "playback/pcclientplayer.h"

#include "platform/sharedref.h"

namespace {
TSharedRef<TPCClientPlayer> gPlayerRef;
}  // namespace

std::shared_ptr<TPCClientPlayer> gPCClientPlayer() { return gPlayerRef.Get(); }

void SetPCClientPlayer(std::shared_ptr<TPCClientPlayer> player) { gPlayerRef.Set(std::move(player)); }
