// The run's option flags and detection results, set by the entry and read by
// the families.
#include "settings/options.h"

namespace tarnex {

int force = 0;
int uncheck = 0;
BYTE rFlag = 0;
char ch = 0;
int DualVGA = 0;
BYTE host_clk_override_flag = 0;
std::int32_t ID = 0;

}  // namespace tarnex
