// Centred multipole series of the same-edge static moments (far pairs).
#pragma once

// Largest power p, q the far series serves.
constexpr int BSPLINE_FAR_MAX_P = 3;
