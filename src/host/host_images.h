#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "utils/bytes.h"

namespace qx {

// A decoded picture; each platform keeps its own drawable form behind it.
class IqxPicture {
 public:
  virtual ~IqxPicture() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
};

// Decodes picture bytes; nullptr (with AError) when they are no picture it can read.
using TqxPictureDecoder = std::function<std::shared_ptr<IqxPicture>(const TBytes& ABytes, std::string& AError)>;

// The welcome agent pictures. Names starting with "agent" are meant for one technician
// ("agent-" + user name) and are never chosen at random.
class TmodHostImagesModule {
 public:
  static constexpr const char* kBrandAgentName = "kundenkonfiguration";

  TmodHostImagesModule(TqxPictureDecoder ADecoder, uint32_t ASeed);

  // Adds or replaces a picture of the collection.
  bool AddAgent(const std::string& AName, const TBytes& ABytes, std::string& AError);
  void RemoveAgent(const std::string& AName);
  bool UseBrandAgent(const TBytes& ABytes);
  std::string RandomAgentName();
  std::string AgentNameForOperator(const std::string& AUserName) const;

  std::shared_ptr<IqxPicture> Agent(const std::string& AName) const;
  std::vector<std::string> AgentNames() const;
  const std::string& BrandAgentName() const { return FBrandAgentName; }

 private:
  TqxPictureDecoder FDecoder;
  std::vector<std::pair<std::string, std::shared_ptr<IqxPicture>>> FAgents;
  std::string FBrandAgentName;
  std::mt19937 FRandom;
};

}  // namespace qx
