// Assembles statement texts from keyword pieces. It never quotes or checks what it is given:
// names pass the identifier rule and values go through SQLText::literal before they get here.
#pragma once

#include <string>

class QueryBuilder {
  public:
    QueryBuilder& Create() { return append("CREATE "); }
    QueryBuilder& Alter() { return append("ALTER "); }
    QueryBuilder& Drop() { return append("DROP "); }
    QueryBuilder& Select() { return append("SELECT "); }
    QueryBuilder& Update() { return append("UPDATE "); }
    QueryBuilder& Delete() { return append("DELETE FROM "); }
    QueryBuilder& Insert() { return append("INSERT INTO "); }
    QueryBuilder& Table() { return append(" TABLE "); }
    QueryBuilder& Index() { return append(" INDEX "); }
    QueryBuilder& IfNotExists() { return append(" IF ").append(" NOT ").append(" EXISTS "); }
    QueryBuilder& Add() { return append(" ADD "); }
    QueryBuilder& Set() { return append(" SET "); }
    QueryBuilder& From() { return append(" FROM "); }
    QueryBuilder& All() { return append(" * "); }
    QueryBuilder& Where() { return append(" WHERE "); }
    QueryBuilder& Expression(const std::string& text) {
        m_query += ' ';
        m_query += text;
        m_query += ' ';
        return *this;
    }
    // Closes the text with ";" (each call adds one) and returns it.
    std::string& toString() {
        m_query += ';';
        return m_query;
    }
    void ClearQuery() { m_query.clear(); }

  private:
    QueryBuilder& append(const char* piece) {
        m_query += piece;
        return *this;
    }

    std::string m_query;
};
