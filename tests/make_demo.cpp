// Writes the demo archives of examples/demo/archivos with the project's own
// test-archive writers: make_demo DIR
#include <cstdio>
#include <string>

#include "support/rar_writer.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

using namespace extraer::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo DIR\n");
    return 2;
  }
  const std::string dir = argv[1];

  Rar5FileOptions dir5;
  dir5.dir = true;
  dir5.fileFlags = 0;
  WriteFile(dir + "/informes.rar", Rar5Marker() + Rar5Main() + Rar5File("informes", "", dir5) +
                                       Rar5File("informes/enero.txt", "Ventas de enero: 1.250 unidades.\n") +
                                       Rar5File("informes/febrero.txt", "Ventas de febrero: 1.430 unidades.\n") +
                                       Rar5End());

  Rar4FileOptions dir4;
  dir4.dir = true;
  WriteFile(dir + "/antiguo.rar", Rar4Marker() + Rar4Main() + Rar4File("antiguo", "", dir4) +
                                      Rar4File("antiguo\\notas.txt", "Archivo RAR 4 almacenado.\n") + Rar4End());

  ZipEntry zdir = ZipEntry::Stored("fotos/", "");
  WriteFile(dir + "/fotos.zip",
            BuildZip({zdir, ZipEntry::Deflated("fotos/lista.txt", std::string(40, '=') + "\nplaya.jpg\nmonte.jpg\n")}));

  // Not an archive: shows the failure line, and the run still ends with 0.
  WriteFile(dir + "/roto.rar", "esto no es un archivo RAR\n");
  // Skipped: neither .rar nor .zip.
  WriteFile(dir + "/leeme.txt", "Los archivos .rar y .zip de esta carpeta se extraen en ../salida\n");
  return 0;
}
