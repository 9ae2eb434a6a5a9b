// Temperature-correction tables of one receiver, owned by its DeviceContext.
#pragma once

namespace kv {

class TemperatureCorrections {
 public:
  virtual ~TemperatureCorrections() = default;
};

}  // namespace kv
