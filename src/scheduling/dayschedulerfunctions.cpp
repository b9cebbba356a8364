#include "scheduling/dayschedulerfunctions.h"

void ProcessDaySchedulerCommand(const TRequestReader&, std::string& reply, TThreadDB&) { reply.clear(); }
