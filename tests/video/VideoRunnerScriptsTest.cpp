// Runs the two runner scripts with python3 against stand-in modules (diffusers, torch,
// imageio, lance_mlx) that record every call, and checks the calls.

#include "video/VideoRunnerScripts.h"
#include "platform/Json.h"
#include "tests/support/TestFiles.h"
#include "tests/support/Waiting.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm;
using namespace vm::test;

namespace {

// Each entry is appended as one JSON line and the file is closed again at once, so calls made
// before a script fails are still in the log, in the order they happened.
const char *recorder = R"PY(import json
import os


def record(entry):
    with open(os.environ["STUB_LOG"], "a") as log:
        log.write(json.dumps(entry) + "\n")
)PY";

// The dtypes are plain strings so that the recorder can write them as JSON. The accelerator's
// presence comes from STUB_ACCELERATOR, which lets a test choose the device branch on whatever
// machine it runs. manual_seed returns the generator, so its result can be passed on directly.
const char *torchStub = R"PY(import os

float16 = "float16"
bfloat16 = "bfloat16"


class accelerator:
    @staticmethod
    def is_available():
        return os.environ.get("STUB_ACCELERATOR") == "1"


class Generator:
    seed = None

    def manual_seed(self, seed):
        self.seed = seed
        return self
)PY";

// Pipelines whose call takes a canvas, and the older HunyuanVideo image pipeline, whose call
// does not.
const char *diffusersStub = R"PY(from recorder import record
import torch


class _Vae:
    def enable_tiling(self):
        record({"call": "enable_tiling"})


class _Result:
    frames = [["frame-a", "frame-b"], ["unused"]]


def _plain(value):
    return {"seed": value.seed} if isinstance(value, torch.Generator) else value


class _Pipeline:
    def __init__(self):
        self.vae = _Vae()

    @classmethod
    def from_pretrained(cls, path, **options):
        record({"call": "from_pretrained", "class": cls.__name__, "path": path, "options": options})
        return cls()

    def enable_model_cpu_offload(self):
        record({"call": "enable_model_cpu_offload"})

    def to(self, device):
        record({"call": "to", "device": device})
        return self


class _WithCanvas(_Pipeline):
    def __call__(self, prompt=None, height=None, width=None, **kwargs):
        kwargs.update(prompt=prompt)
        if height is not None:
            kwargs.update(height=height, width=width)
        record({"call": "pipe", "kwargs": {k: _plain(v) for k, v in kwargs.items()}})
        return _Result()


class _WithoutCanvas(_Pipeline):
    def __call__(self, prompt=None, **kwargs):
        kwargs.update(prompt=prompt)
        record({"call": "pipe", "kwargs": {k: _plain(v) for k, v in kwargs.items()}})
        return _Result()


class CogVideoXPipeline(_WithCanvas): pass
class CogVideoXImageToVideoPipeline(_WithCanvas): pass
class CogVideoXVideoToVideoPipeline(_WithCanvas): pass
class HunyuanVideoPipeline(_WithCanvas): pass
class HunyuanVideoImageToVideoPipeline(_WithoutCanvas): pass
class HunyuanVideo15Pipeline(_WithCanvas): pass
class HunyuanVideo15ImageToVideoPipeline(_WithCanvas): pass
)PY";

// The loaders return their path with a prefix, so the recorded arguments show both which loader
// ran and what it was given: "/in/source" becomes "image:/in/source" or "video:/in/source".
const char *diffusersUtilsStub = R"PY(from recorder import record


def export_to_video(frames, path, fps=None):
    record({"call": "export_to_video", "frames": frames, "path": path, "fps": fps})


def load_image(path):
    return "image:" + path


def load_video(path):
    return "video:" + path
)PY";

// The writer records its close as well, so a script that leaves the file open fails the comparison
// of calls.
const char *imageioStub = R"PY(from recorder import record


class _Writer:
    def append_data(self, frame):
        record({"call": "append_data", "frame": frame})

    def close(self):
        record({"call": "close"})


def get_writer(path, **options):
    record({"call": "get_writer", "path": path, "options": options})
    return _Writer()
)PY";

// generate returns two frames, enough to show that the script writes all of them and keeps their
// order.
const char *lanceStub = R"PY(from recorder import record


class TextToVideoPipeline:
    @classmethod
    def from_pretrained(cls, **options):
        record({"call": "from_pretrained", "options": options})
        return cls()

    def generate(self, prompt, **options):
        record({"call": "generate", "prompt": prompt, "options": options})
        return ["frame-1", "frame-2"]
)PY";

struct ScriptRig {
    QTemporaryDir root;
    QString python = QStandardPaths::findExecutable("python3");
    QString stubs = root.filePath("stubs");
    QString log = root.filePath("calls.log");

    ScriptRig()
    {
        // The other recording modules import this one, so it has to sit directly in the folder
        // named by PYTHONPATH.
        writeFile(stubs + "/recorder.py", recorder);
        writeFile(stubs + "/torch.py", torchStub);
        writeFile(stubs + "/diffusers/__init__.py", diffusersStub);
        writeFile(stubs + "/diffusers/utils.py", diffusersUtilsStub);
        writeFile(stubs + "/imageio.py", imageioStub);
        // The empty __init__.py files make both directories regular packages, so the class can be
        // imported from lance_mlx.pipeline.t2v.
        writeFile(stubs + "/lance_mlx/__init__.py", "");
        writeFile(stubs + "/lance_mlx/pipeline/__init__.py", "");
        writeFile(stubs + "/lance_mlx/pipeline/t2v.py", lanceStub);
        writeFile(root.filePath("video_runner.py"), videoRunnerScript().toUtf8());
        writeFile(root.filePath("lance_runner.py"), lanceRunnerScript().toUtf8());
    }

    // The tests unpack this with structured bindings, which go by position: a change in the order
    // of the fields changes what status, calls and output mean there.
    struct Run {
        int status = -1;
        std::vector<Json> calls; // in order
        std::string output;
    };

    // Runs one script to its end and gathers its exit code, its recorded calls and its text. The
    // log is the only channel for the calls, so runs in the same rig must follow one another.
    Run run(const QString &script, const QStringList &arguments, bool accelerator = false)
    {
        // The recorder only appends, so a log left from the previous run would add its calls to
        // this one's.
        QFile::remove(log);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PYTHONPATH", stubs);
        // Keeps Python from leaving __pycache__ folders among the stubs.
        environment.insert("PYTHONDONTWRITEBYTECODE", "1");
        environment.insert("STUB_LOG", log);
        environment.insert("STUB_ACCELERATOR", accelerator ? "1" : "0");
        process.setProcessEnvironment(environment);
        // Tracebacks and argparse's usage go to standard error; merging the channels puts them
        // into output, where the failure messages and the usage check look for them.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(python, QStringList{root.filePath(script)} + arguments);
        // False here means that python did not start or ran past the limit. The expectation
        // records the failure but does not stop the run, so the result is still filled in.
        EXPECT_TRUE(process.waitForFinished(kHangMilliseconds));
        Run result{process.exitCode(), {}, process.readAll().toStdString()};
        // Each line ends in a newline, so the split leaves an empty last piece, which does not
        // parse and is skipped. A script that stops before its first call leaves no entries and
        // gives an empty list.
        for (const QByteArray &line : readFile(log).split('\n'))
            if (auto json = parseJson(line))
                result.calls.push_back(*json);
        return result;
    }
};

// The same full set of flags serves every mode, --input and --guidance included. The expected
// arguments can therefore show what the script holds back: a text-to-video call must not receive
// the source, though it was on the command line.
QStringList videoArguments(const QString &model, const QString &mode)
{
    return {"--model", model, "--mode",     mode,  "--prompt", "a lighthouse", "--output", "/out/v.mp4",
            "--width", "720", "--height",   "480", "--frames", "49",           "--fps",    "8",
            "--steps", "50",  "--guidance", "6.0", "--seed",   "42",           "--input",  "/in/source"};
}

} // namespace

TEST(VideoRunnerScripts, TheDiffusersRunnerHasItsOneCommentBeforeTheCanvasStep)
{
    const QStringList lines = videoRunnerScript().split('\n');
    // Matches only lines that begin with a comment, after optional indentation; a comment behind
    // code on the same line is not counted.
    const QStringList comments = lines.filter(QRegularExpression("^\\s*#"));
    // Must be an ASSERT, since comments[0] is read next and an empty list has no such entry.
    ASSERT_EQ(comments.size(), 1);
    EXPECT_EQ(
        comments[0],
        "# Pipelines that take a canvas get the chosen one; HunyuanVideo otherwise defaults to 1280x720.");
    // The line is found by its exact text and the one right after it must hold the signature
    // check, so nothing may be put between the comment and the code it explains.
    EXPECT_TRUE(lines[lines.indexOf(comments[0]) + 1].contains("inspect.signature(pipe.__call__)"));
    EXPECT_TRUE(lanceRunnerScript().split('\n').filter(QRegularExpression("^\\s*#")).isEmpty());
}

TEST(VideoRunnerScripts, TheDiffusersRunnerPicksThePipelineAndItsArguments)
{
    ScriptRig rig;
    // A machine without python3 skips the test instead of failing it.
    if (rig.python.isEmpty())
        GTEST_SKIP() << "python3 is not installed";

    // kwargs is the complete set of arguments, compared as a whole: an extra one fails a case just
    // as a missing one does.
    struct Case {
        const char *model;
        const char *mode;
        const char *pipeline;
        const char *dtype;
        Json kwargs;
    };
    const Json generator = {{"seed", 42}};
    // The rows differ in what is left out as much as in the class. Video-to-video gets no
    // num_frames, the distilled 1.5 model gets no guidance_scale although 6.0 was given, and the
    // I2V pipeline gets neither height nor width. The 2b model alone loads as float16.
    const Case cases[] = {
        {"/weights/zai-org--CogVideoX-2b",
         "textToVideo",
         "CogVideoXPipeline",
         "float16",
         {{"prompt", "a lighthouse"},
          {"num_inference_steps", 50},
          {"generator", generator},
          {"num_frames", 49},
          {"height", 480},
          {"width", 720},
          {"guidance_scale", 6.0}}},
        {"/weights/zai-org--CogVideoX-5b",
         "videoToVideo",
         "CogVideoXVideoToVideoPipeline",
         "bfloat16",
         {{"prompt", "a lighthouse"},
          {"num_inference_steps", 50},
          {"generator", generator},
          {"height", 480},
          {"width", 720},
          {"guidance_scale", 6.0},
          {"video", "video:/in/source"}}},
        {"/weights/hunyuanvideo-community--HunyuanVideo-1.5-Diffusers-480p_i2v_step_distilled",
         "imageToVideo",
         "HunyuanVideo15ImageToVideoPipeline",
         "bfloat16",
         {{"prompt", "a lighthouse"},
          {"num_inference_steps", 50},
          {"generator", generator},
          {"num_frames", 49},
          {"height", 480},
          {"width", 720},
          {"image", "image:/in/source"}}},
        // A pipeline without a canvas in its call keeps its own size.
        {"/weights/hunyuanvideo-community--HunyuanVideo-I2V",
         "imageToVideo",
         "HunyuanVideoImageToVideoPipeline",
         "bfloat16",
         {{"prompt", "a lighthouse"},
          {"num_inference_steps", 50},
          {"generator", generator},
          {"num_frames", 49},
          {"guidance_scale", 6.0},
          {"image", "image:/in/source"}}},
        {"/weights/hunyuanvideo-community--HunyuanVideo",
         "textToVideo",
         "HunyuanVideoPipeline",
         "bfloat16",
         {{"prompt", "a lighthouse"},
          {"num_inference_steps", 50},
          {"generator", generator},
          {"num_frames", 49},
          {"height", 480},
          {"width", 720},
          {"guidance_scale", 6.0}}},
    };
    for (const Case &test : cases) {
        const auto [status, calls, output] =
            rig.run("video_runner.py", videoArguments(test.model, test.mode));
        ASSERT_EQ(status, 0) << test.model << "\n" << output;
        // The exact count rules out further calls and guards the indexing below.
        ASSERT_EQ(calls.size(), 5u) << test.model;
        // The folder is passed on unchanged, and local_files_only keeps diffusers from going to
        // the hub for anything the folder lacks.
        EXPECT_EQ(calls[0], (Json{{"call", "from_pretrained"},
                                  {"class", test.pipeline},
                                  {"path", test.model},
                                  {"options", {{"torch_dtype", test.dtype}, {"local_files_only", true}}}}))
            << test.model;
        EXPECT_EQ(calls[1], (Json{{"call", "to"}, {"device", "cpu"}})) << "no accelerator: runs on the CPU";
        EXPECT_EQ(calls[2]["call"], "enable_tiling");
        EXPECT_EQ(calls[3], (Json{{"call", "pipe"}, {"kwargs", test.kwargs}})) << test.model;
        EXPECT_EQ(calls[4], (Json{{"call", "export_to_video"},
                                  {"frames", {"frame-a", "frame-b"}},
                                  {"path", "/out/v.mp4"},
                                  {"fps", 8}}));
    }

    // The first case again, now with an accelerator reported: the second call, which was to("cpu")
    // above, becomes the offload.
    const auto accelerated = rig.run("video_runner.py", videoArguments(cases[0].model, cases[0].mode), true);
    ASSERT_EQ(accelerated.status, 0) << accelerated.output;
    ASSERT_GE(accelerated.calls.size(), 2u);
    EXPECT_EQ(accelerated.calls[1]["call"], "enable_model_cpu_offload") << "an accelerator keeps the offload";

    // The model folder is a CogVideoX one, so it is the mode "sketch" that is refused. No call is
    // recorded, which means the script stops before it loads any weights.
    const auto [status, calls, output] =
        rig.run("video_runner.py", videoArguments("/weights/CogVideoX-5b", "sketch"));
    EXPECT_NE(status, 0) << "a CogVideoX mode it does not know stops the script";
    EXPECT_TRUE(calls.empty());
}

TEST(VideoRunnerScripts, TheLanceRunnerGeneratesAndWritesEveryFrame)
{
    ScriptRig rig;
    if (rig.python.isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    const QStringList arguments = {"--model",    "/weights/lance",
                                   "--prompt",   "a fox",
                                   "--output",   "/out/l.mp4",
                                   "--width",    "512",
                                   "--height",   "384",
                                   "--frames",   "17",
                                   "--fps",      "12",
                                   "--steps",    "30",
                                   "--seed",     "7",
                                   "--guidance", "4.5"};
    const auto [status, calls, output] = rig.run("lance_runner.py", arguments);
    ASSERT_EQ(status, 0) << output;
    // Comparing the whole list also fixes the order: the writer opens after generation, takes the
    // frames in turn and is closed last. The VAE path is not an argument; the script derives it by
    // adding vae.safetensors to the model folder.
    const std::vector<Json> expected = {
        {{"call", "from_pretrained"},
         {"options",
          {{"lance_weights_dir", "/weights/lance"}, {"vae_safetensors", "/weights/lance/vae.safetensors"}}}},
        {{"call", "generate"},
         {"prompt", "a fox"},
         {"options",
          {{"num_frames", 17},
           {"height", 384},
           {"width", 512},
           {"num_steps", 30},
           {"cfg_scale", 4.5},
           {"seed", 7}}}},
        {{"call", "get_writer"}, {"path", "/out/l.mp4"}, {"options", {{"fps", 12}, {"codec", "libx264"}}}},
        {{"call", "append_data"}, {"frame", "frame-1"}},
        {{"call", "append_data"}, {"frame", "frame-2"}},
        {{"call", "close"}},
    };
    EXPECT_EQ(calls, expected);

    // Every argument is required.
    const auto [missingStatus, missingCalls, usage] =
        rig.run("lance_runner.py", arguments.mid(0, arguments.size() - 2));
    // Dropping the last two of the twenty strings removes --guidance together with its 4.5, so the
    // parser meets an absent option and not one without a value. It exits before any model is
    // loaded, hence the empty call list.
    EXPECT_EQ(missingStatus, 2) << "argparse's usage error";
    EXPECT_NE(usage.find("--guidance"), std::string::npos) << usage;
    EXPECT_TRUE(missingCalls.empty());
}
