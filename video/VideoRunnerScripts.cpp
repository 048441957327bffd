/*
 * Holds two complete Python programs as string constants, one for the Diffusers pipelines and one
 * for Lance, and returns each as it stands: nothing is substituted into the text here. The
 * settings of a render reach the programs as command line arguments, so the argument names are a
 * contract with the code that starts them. Each program loads its model, renders once and writes
 * one video to --output.
 */
#include "video/VideoRunnerScripts.h"

namespace vm {

// The lowercased --model path picks the pipeline, so renaming a model folder can change it:
// "cogvideo" anywhere in it means CogVideoX, else "hunyuanvideo-1.5" the 1.5 classes, else the
// plain HunyuanVideo ones. "2b" selects float16 instead of bfloat16, so a folder CogVideoX-2b runs
// CogVideoX in float16. Only the CogVideoX branch stops on an unknown mode. Video input leaves
// num_frames out, and HunyuanVideo 1.5 gets no guidance_scale, so --guidance has no effect on it.
QString videoRunnerScript()
{
    // Weights load from the model folder only (local_files_only): a render never reaches
    // the network, and no repository code is run. Offloading to the CPU needs an accelerator
    // to offload from (it raises without one); without one the pipeline simply runs on the CPU.
    return QStringLiteral(R"PY(import argparse
import imageio
import inspect
import os
import torch
from diffusers import (
    CogVideoXPipeline,
    CogVideoXImageToVideoPipeline,
    CogVideoXVideoToVideoPipeline,
    HunyuanVideoPipeline,
    HunyuanVideoImageToVideoPipeline,
    HunyuanVideo15Pipeline,
    HunyuanVideo15ImageToVideoPipeline,
)
from diffusers.utils import export_to_video, load_image, load_video

parser = argparse.ArgumentParser()
parser.add_argument("--model")
parser.add_argument("--mode")
parser.add_argument("--prompt")
parser.add_argument("--input")
parser.add_argument("--output")
parser.add_argument("--width", type=int)
parser.add_argument("--height", type=int)
parser.add_argument("--frames", type=int)
parser.add_argument("--fps", type=int)
parser.add_argument("--steps", type=int)
parser.add_argument("--guidance", type=float)
parser.add_argument("--seed", type=int)
args = parser.parse_args()

dtype = torch.float16 if "2b" in args.model.lower() else torch.bfloat16
name = args.model.lower()
hy15 = "hunyuanvideo-1.5" in name

if "cogvideo" in name:
    if args.mode == "textToVideo":
        pipeline_class = CogVideoXPipeline
    elif args.mode == "imageToVideo":
        pipeline_class = CogVideoXImageToVideoPipeline
    elif args.mode == "videoToVideo":
        pipeline_class = CogVideoXVideoToVideoPipeline
    else:
        raise SystemExit(f"Unsupported mode: {args.mode}")
elif hy15:
    pipeline_class = HunyuanVideo15ImageToVideoPipeline if args.mode == "imageToVideo" else HunyuanVideo15Pipeline
else:
    pipeline_class = HunyuanVideoImageToVideoPipeline if args.mode == "imageToVideo" else HunyuanVideoPipeline

pipe = pipeline_class.from_pretrained(args.model, torch_dtype=dtype, local_files_only=True)
if torch.accelerator.is_available() if hasattr(torch, "accelerator") else torch.cuda.is_available():
    pipe.enable_model_cpu_offload()
else:
    pipe.to("cpu")
pipe.vae.enable_tiling()

kwargs = {
    "prompt": args.prompt,
    "num_inference_steps": args.steps,
    "generator": torch.Generator().manual_seed(args.seed),
}
if args.mode != "videoToVideo":
    kwargs["num_frames"] = args.frames
# Pipelines that take a canvas get the chosen one; HunyuanVideo otherwise defaults to 1280x720.
parameters = inspect.signature(pipe.__call__).parameters
if "height" in parameters and "width" in parameters:
    kwargs["height"] = args.height
    kwargs["width"] = args.width
if not hy15:
    kwargs["guidance_scale"] = args.guidance
if args.mode == "imageToVideo":
    kwargs["image"] = load_image(args.input)
elif args.mode == "videoToVideo":
    kwargs["video"] = load_video(args.input)

result = pipe(**kwargs)
export_to_video(result.frames[0], args.output, fps=args.fps)
)PY");
}

// Takes neither --mode nor --input, since it only turns text into video. Its arguments are all
// required: argparse exits with an error before the model loads when one is missing.
QString lanceRunnerScript()
{
    // The text may hold quotes and backslashes freely, but a closing parenthesis followed by PY
    // and a quote would end the literal. Python reads the indentation, so reformatting these lines
    // along with the C++ changes the program.
    return QStringLiteral(R"PY(import argparse
import imageio
from lance_mlx.pipeline.t2v import TextToVideoPipeline

parser = argparse.ArgumentParser()
parser.add_argument("--model", required=True)
parser.add_argument("--prompt", required=True)
parser.add_argument("--output", required=True)
parser.add_argument("--width", type=int, required=True)
parser.add_argument("--height", type=int, required=True)
parser.add_argument("--frames", type=int, required=True)
parser.add_argument("--fps", type=int, required=True)
parser.add_argument("--steps", type=int, required=True)
parser.add_argument("--seed", type=int, required=True)
parser.add_argument("--guidance", type=float, required=True)
args = parser.parse_args()

pipe = TextToVideoPipeline.from_pretrained(
    lance_weights_dir=args.model,
    vae_safetensors=args.model + "/vae.safetensors",
)
frames = pipe.generate(
    args.prompt,
    num_frames=args.frames,
    height=args.height,
    width=args.width,
    num_steps=args.steps,
    cfg_scale=args.guidance,
    seed=args.seed,
)
writer = imageio.get_writer(args.output, fps=args.fps, codec='libx264')
for frame in frames:
    writer.append_data(frame)
writer.close()
)PY");
}

} // namespace vm
