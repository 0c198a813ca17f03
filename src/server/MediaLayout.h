#pragma once

#include "kit/support/RawValues.h"

namespace kestrova {

#define KESTROVA_MEDIA_LAYOUTS(X) X(table, "table") X(sections, "sections")

/// How rows of media are laid out in a pull request description.
enum class MediaLayout { KESTROVA_MEDIA_LAYOUTS(KESTROVA_ENUMERATOR) };

KESTROVA_RAW_VALUES(MediaLayout, allMediaLayouts, mediaLayout, KESTROVA_MEDIA_LAYOUTS)

#undef KESTROVA_MEDIA_LAYOUTS

} // namespace kestrova
