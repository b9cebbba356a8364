// Every command family the program serves, registered with the command
// router in one place.
#pragma once

// Registers each family under its object name (replacing what was there),
// and plugs in what the MAIN commands ask of the layers above the core.
void RegisterCommandFamilies();
