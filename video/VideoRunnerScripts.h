#pragma once

#include <QString>

namespace vm {

// The Python programs through which the video engine drives the Diffusers pipelines
// (CogVideoX, HunyuanVideo) and the Lance pipeline. The library writes them into the two
// engines' folders, as "video_runner.py" and "lance_runner.py", whenever it installs either.
QString videoRunnerScript();
QString lanceRunnerScript();

} // namespace vm
