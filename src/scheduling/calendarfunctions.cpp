#include "scheduling/calendarfunctions.h"

void ProcessCalendarCommand(const TRequestReader&, std::string& reply, TThreadDB&) { reply.clear(); }
