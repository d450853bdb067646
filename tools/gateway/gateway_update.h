#pragma once
#include <string>

#include "gateway_http.h"
#include "update/update_info.h"

namespace qx {

// The update a maker published for a product: the program file named for the product in
// AFolder, described by "<product>.json" beside it (any of its members may be left out:
// size, checksum and version then come from the file itself). False with AError when
// there is none or it does not add up.
bool FindPublishedUpdate(const std::string& AFolder, const std::string& AProduct, TqxUpdateInfo& AInfo,
                         std::string& AFile, std::string& AError);

// The file version from a program's version resource ("a.b.c.d"), "" when it has none.
std::string ProgramFileVersion(const std::string& AFile);

// GET /update/info?product= (ADownload false) and /update/download?product=; 404 while
// nothing is published.
void AnswerGatewayUpdate(const std::string& AFolder, bool ADownload, const std::string& AProduct,
                         TqxGatewayResponse& AResponse);

}  // namespace qx
