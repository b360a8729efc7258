// Handlers of the workspace file methods (fs.dirs, fs.list, fs.read, fs.stat,
// fs.write, fs.create, fs.delete, fs.rename).
#pragma once

namespace korvat::dispatch {
class Table;
}

namespace korvat::fsops {

// Adds the file methods to the dispatcher's table.
void register_methods(dispatch::Table& table);

}  // namespace korvat::fsops
