#pragma once

namespace vader {

// Base of the SDK's services; owners delete them through it.
class IService {
 public:
  virtual ~IService() = default;
};

}  // namespace vader
