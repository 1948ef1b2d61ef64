#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Idempotent: only what dpkg-query does not report as installed is fetched.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  # the linker of the test tree: it links the large sanitizer programs in a
  # fraction of the default linker's time
  lld
  # a second host C compiler for the generated C (the header has gcc-only branches)
  clang
  # libraries
  libfmt-dev libspdlog-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsdl2-dev libvulkan-dev mesa-vulkan-drivers glslang-tools glslang-dev spirv-tools
  libimgui-dev libstb-dev nlohmann-json3-dev libwebp-dev libpng-dev libfaad-dev
  libosmesa6-dev  # llvmpipe, the software rasterizer's reference: its benchmark and the test of its pictures
  libvo-aacenc-dev  # an AAC-LC encoder: the AAC tests make their streams with it
  libfreetype-dev libfontconfig-dev liblz4-dev lz4 libssl-dev zlib1g-dev libtbb-dev
  libv4l-dev llvm-dev
  # fonts the shared-font tests draw from (a Japanese one) and refuse (one without kana)
  fonts-ipafont-gothic fonts-dejavu-core
  # guest test programs and the reference CPU
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi qemu-user
  binutils-arm-linux-gnueabihf
  # desktop helpers started as child processes
  zenity xdg-utils
  # the window and Vulkan tests: a virtual X server, a window manager, the tools
  # that drive and inspect windows, lavapipe's validation and screenshots
  xvfb xauth x11-utils xdotool openbox wmctrl libx11-dev
  libvulkan-volk-dev vulkan-validationlayers imagemagick
  # the OpenGL presenter: the GL declarations it loads its functions by, and
  # Mesa's llvmpipe, which its window tests draw on
  libgl-dev libgl1-mesa-dri
  # the compiler download's tools, and what its tests fetch and unpack with
  curl wget xz-utils tar
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
