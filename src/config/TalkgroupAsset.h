// A talk-group asset learnt from a Koravel service or a Trellisware radio: an
// identifier and the whole group configuration it offers. The discovery
// parsers fill it; discovery reports the identifier beside the group written
// by the group's own writer. No reader or writer of its own.
#pragma once

#include <string>

#include "config/ConfigurationObjectBase.h"
#include "config/Group.h"

namespace ConfigurationObjects {

class TalkgroupAsset : public ConfigurationObjectBase {
public:
    // For a Koravel asset, the identifier of the thing it describes.
    std::string id;
    // At the group's clear() values until a parser fills it.
    Group group;
};

}  // namespace ConfigurationObjects
