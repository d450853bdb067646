#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.h"

namespace qx {

// One gateway site of a customer configuration; the key stays Base64 text here.
struct TqxBrandSite {
  std::string Name;
  std::string Url;
  std::string ApiKey;
  std::string ApiSecret;
  std::string PinnedGatewayKey;
};

// The customer configuration compiled into a customer edition (resource QXCONFIG).
struct TqxBrandConfig {
  std::string CustomerId;
  std::string CustomerName;
  std::vector<TqxBrandSite> Sites;
  std::string ProductName;
  std::string WelcomeTitle;
  std::string BackgroundFile;  // carried for the build, unused at run time
  std::string AgentFile;       // carried for the build, unused at run time
};

enum TqxBrandLoadResult { blNone, blValid, blInvalid };

inline constexpr int kBrandFormat = 1;
inline constexpr int kMaxCustomerIdLength = 40;
inline constexpr int kMaxProductNameLength = 60;
inline constexpr int kMaxWelcomeTitleLength = 100;
inline constexpr std::string_view kDefaultProductName = "velmora Fernwartung";

bool IsValidCustomerId(std::string_view AId);
bool IsValidPinnedKeyText(std::string_view AText);
// Validates in a fixed order and stops at the first failure; on failure AConfig is
// emptied and AError holds the German message.
bool ParseBrandConfig(std::string_view AText, TqxBrandConfig& AConfig, std::string& AError);
// The resource's bytes as the program found them: absent gives blNone.
TqxBrandLoadResult BrandConfigFromResource(bool APresent, const TBytes& ABytes, TqxBrandConfig& AConfig,
                                           std::string& AError);
// The update rule: a general edition accepts only a general edition, a customer edition
// only one with the same customer (letter case ignored).
bool CheckBrandConfigsCompatible(TqxBrandLoadResult ANewResult, const TqxBrandConfig& ANew,
                                 const std::string& ANewError, const TqxBrandConfig& AInstalled, std::string& AError);
std::string DescribeBrand(const TqxBrandConfig& AConfig);
std::string BrandProductNameOf(const TqxBrandConfig& AConfig);
std::string BrandWelcomeTitleOf(const TqxBrandConfig& AConfig);

}  // namespace qx
