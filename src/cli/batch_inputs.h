// The batch's inputs as the user names them (paths on the command line, lines of --from lists)
// expanded into the pictures it does, each with the path of its cut-out and what is known to
// fail for it before any work, and the share of them that --shard leaves to one batch.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cutout/outcome.h"

// Naming, so that equal names in different folders never meet and no input can steer a cut-out
// out of the output folder: a picture found in a folder input keeps its path relative to that
// folder (made of the names the search met, never of the input's own text); the pictures named
// one by one keep their paths relative to the longest folder that those of them that exist all
// lie in (their paths made absolute, with `.` and `..` taken away as written), so that one
// picture, or pictures of one folder, are named by their file names alone; a named picture
// outside that folder (one that does not exist) is named by its file name. The extension is
// replaced by the output's (.png, .webp, .jpg). A `..`, an absolute path or a list line such as
// `../../etc/x.jpg` therefore decides nothing but names below the output folder.

struct ExpandedInputs {
  std::vector<std::string> pictures;
  std::vector<std::string> cutOuts;  // empty where the input names no file
  // What fails for a picture before any work, one entry each (none for the others): a folder
  // that cannot be read (its own entry, the folder as the picture), two pictures for one
  // cut-out, a cut-out that would be written over one of the pictures.
  std::vector<std::optional<Failure>> failures;
};

// True for a file name with one of the extensions pictures have (case-insensitive): jpg,
// jpeg, png, webp, tif, tiff, gif, heic, heif, avif.
bool hasPictureExtension(const std::string& name);

// The cut-out's name for a file name: the extension (from the last dot that is not the
// name's first character) replaced by `extension` (".png"); empty for "", "." and "..".
std::string cutOutName(const std::string& fileName, const std::string& extension);

// The file name of a path: its last part, trailing slashes ignored.
std::string fileNameOf(const std::string& path);

// Each input in order: a folder is searched with its subfolders, in the byte order of the
// paths found, for files with a picture extension (hidden files and folders, those whose
// names start with a dot, are passed over, as are symbolic links to folders and the folder
// `skipFolder` when it lies inside); a folder that cannot be read is an entry of its own that
// fails; anything else is a picture itself. Named as above, then checked: the pictures that
// would write one cut-out, and a cut-out that would be written over a picture, fail.
void expandInputs(const std::vector<std::string>& named, const std::string& outputFolder,
                  const std::string& extension, const std::string& skipFolder,
                  ExpandedInputs* expanded);

// The lines of a list of inputs (`-` reads standard input): one path per line, a carriage
// return before the line feed dropped, empty lines passed over.
std::optional<Failure> readInputList(const std::string& file, std::vector<std::string>* lines);

// --shard K/N: the positions p (from 0) of `count` with p mod N = K - 1.
std::vector<std::size_t> shardPositions(std::size_t count, std::size_t k, std::size_t n);
