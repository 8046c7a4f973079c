#include "console/write_json.h"

#include "wire/json_write.h"

namespace qd::console {

std::string writeJSON(JsonFields fields) {
  return wire::writeSortedObject(std::move(fields));
}

}  // namespace qd::console
