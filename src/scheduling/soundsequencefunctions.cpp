#include "scheduling/soundsequencefunctions.h"

void ProcessSoundSequenceCommand(const TRequestReader&, std::string& reply, TThreadDB&) { reply.clear(); }
