// Skills: instruction packs the model can load.
#pragma once

// Writes the built-in skills into the skills folder once per version.
void seed_builtin_skills();
