{
  "targets": [
    {
      "target_name": "plain_png",
      "sources": ["plain_png_addon.cc", "plain_png.cc"],
      "cflags!": ["-fno-exceptions"],
      "cflags_cc!": ["-fno-exceptions", "-std=gnu++17"],
      "cflags": ["-Wall", "-Wextra", "<!@(pkg-config --cflags libpng libdeflate zlib)"],
      "cflags_cc": ["-std=c++17"],
      "libraries": ["<!@(pkg-config --libs libpng libdeflate zlib)"]
    }
  ]
}
