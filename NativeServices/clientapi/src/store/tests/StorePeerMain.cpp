// A second program on a library file, for tests of two programs sharing one: it opens the
// store on the file named by its argument and runs the commands it reads, one a line, answering
// each with one line. Its cache lives from command to command, as a program's does.
//
//   read <table> <uid> <column>            the column's text (through the cache)
//   set <table> <uid> <column> <value...>  sets the cached column (rest of the line)
//   commit                                 the commit's result code (stamped)
//   forget <table> <uid>                   drops that row from the cache
//   clear                                  drops the cache
//   quit                                   ends
#include <iostream>
#include <sstream>
#include <string>

#include "Librarian.h"

using QZInternal::Librarian;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: store_peer <database>\n";
        return 2;
    }
    Librarian* lib = Librarian::getInstance();
    ReturnCode opened = lib->init(argv[1]);
    if (opened.failed()) {
        std::cout << "error " << opened.GetBaseCode() << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        Librarian::LibrarianAutoLockAndTransaction guard(true, false);
        if (command == "read") {
            std::string table, uid, column;
            in >> table >> uid >> column;
            std::cout << "value " << (*lib)[table][uid][column].getText() << std::endl;
        } else if (command == "set") {
            std::string table, uid, column, value;
            in >> table >> uid >> column;
            std::getline(in >> std::ws, value);
            (*lib)[table][uid][column] = value;
            std::cout << "done" << std::endl;
        } else if (command == "commit") {
            std::cout << "result " << lib->commit(true).GetBaseCode() << std::endl;
        } else if (command == "forget") {
            std::string table, uid;
            in >> table >> uid;
            (*lib)[table].remove(uid);
            std::cout << "done" << std::endl;
        } else if (command == "clear") {
            lib->clear();
            std::cout << "done" << std::endl;
        } else if (command == "quit") {
            break;
        } else {
            std::cout << "unknown " << command << std::endl;
        }
    }
    lib->clear();
    lib->shutdown(false);
    lib->release();
    Librarian::deleteInstance();
    return 0;
}
