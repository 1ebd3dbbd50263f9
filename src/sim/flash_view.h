#pragma once
// A flash part as the report, the flash dumps and the tests see it: through
// the window of the adapter that holds it. Every adapter lists the parts it
// holds through PciDevice::flash_parts().
#include <cstdint>
#include <string>
#include <vector>

#include "sim/flash_log.h"

namespace tarnex::sim {

class VcdTrace;

class FlashView {
 public:
  virtual ~FlashView() = default;
  virtual const std::string& part_name() const = 0;
  virtual std::vector<std::uint8_t> host_view() = 0;  // contents as the host reads them
  // Before a run: the part holds these contents (as the host reads them, the
  // size host_view() has), which become the run's starting contents.
  virtual void load_host_view(const std::vector<std::uint8_t>& view) = 0;
  virtual std::vector<std::uint8_t> part_contents() = 0;  // the part's own array, by part address
  virtual const FlashLog& flash_log() const = 0;
  // From now on: the part's pins drawn into trace under scope (null: not
  // drawn), and its history kept for a picture of the run.
  virtual void watch(VcdTrace* trace, const std::string& scope, bool history) = 0;
  std::vector<std::uint8_t> initial_host_view;         // contents when the machine was built
  std::string image_file;                              // the file its first contents came from ("" none)
};

}  // namespace tarnex::sim
