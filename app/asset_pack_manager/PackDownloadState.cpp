/*
 * Turns a progress fraction into whole percent, so 0.125 becomes 13.
 */
#include "PackDownloadState.h"

#include <algorithm>
#include <cmath>

namespace brimble {

int PackDownloadStateHolder::percentFor(double progress)
{
    // NaN would pass through the clamp and has no defined conversion to int.
    if (std::isnan(progress))
        return 0;
    return int(std::round(std::clamp(progress, 0.0, 1.0) * 100.0));
}

} // namespace brimble
