/*
 * Keeps a named collection of decoded welcome pictures in insertion order, each built from bytes
 * by the decoder given at construction. Once a brand picture is in use, RandomAgentName always
 * returns it. Otherwise RandomAgentName draws with the seeded generator among names that do not
 * start with "agent". AgentNameForOperator finds a technician's own picture by its lowercase name.
 */
#include "host/host_images.h"

#include "host/config_text.h"
#include "utils/unicode.h"

namespace qx {

TmodHostImagesModule::TmodHostImagesModule(TqxPictureDecoder ADecoder, uint32_t ASeed)
    : FDecoder(std::move(ADecoder)), FRandom(ASeed) {}

bool TmodHostImagesModule::AddAgent(const std::string& AName, const TBytes& ABytes, std::string& AError) {
  AError.clear();
  std::shared_ptr<IqxPicture> picture;
  try {
    // A missing decoder and a thrown exception both end as no picture; the generic message below
    // is used only when nothing has filled AError.
    picture = FDecoder ? FDecoder(ABytes, AError) : nullptr;
  } catch (const std::exception& e) {
    AError = e.what();
    picture = nullptr;
  }
  if (!picture) {
    if (AError.empty()) AError = "Das Bild lässt sich nicht lesen.";
    return false;
  }
  for (auto& a : FAgents)
    if (a.first == AName) {
      a.second = std::move(picture);
      return true;
    }
  FAgents.emplace_back(AName, std::move(picture));
  return true;
}

void TmodHostImagesModule::RemoveAgent(const std::string& AName) {
  std::erase_if(FAgents, [&](const auto& a) { return a.first == AName; });
}

bool TmodHostImagesModule::UseBrandAgent(const TBytes& ABytes) {
  if (ABytes.empty()) return false;
  std::string error;
  if (!AddAgent(kBrandAgentName, ABytes, error)) {
    // The failed AddAgent left the collection untouched, so this drops an older entry of that name
    // only while no brand is in use; a brand picture that is already in use stays.
    if (FBrandAgentName.empty()) RemoveAgent(kBrandAgentName);
    return false;
  }
  FBrandAgentName = kBrandAgentName;
  return true;
}

std::string TmodHostImagesModule::RandomAgentName() {
  if (!FBrandAgentName.empty()) return FBrandAgentName;
  // Drawing only among the general pictures gives the same choice as drawing again
  // until one is general, and ends also when there is none.
  std::vector<const std::string*> general;
  for (const auto& a : FAgents)
    if (a.first.rfind("agent", 0) != 0) general.push_back(&a.first);
  if (general.empty()) return std::string();
  std::uniform_int_distribution<size_t> pick(0, general.size() - 1);
  return *general[pick(FRandom)];
}

std::string TmodHostImagesModule::AgentNameForOperator(const std::string& AUserName) const {
  std::string user = TrimConfigText(AUserName);
  if (user.empty()) return std::string();
  // The lookup is exact, so a technician's picture must be stored under the lowercase name: user
  // name " Max " looks for "agent-max".
  std::string name = "agent-" + AsciiLower(user);
  return Agent(name) ? name : std::string();
}

std::shared_ptr<IqxPicture> TmodHostImagesModule::Agent(const std::string& AName) const {
  for (const auto& a : FAgents)
    if (a.first == AName) return a.second;
  return nullptr;
}

std::vector<std::string> TmodHostImagesModule::AgentNames() const {
  std::vector<std::string> r;
  for (const auto& a : FAgents) r.push_back(a.first);
  return r;
}

}  // namespace qx
