// Scalar values of a few kinds that convert into every built-in scalar type and into text,
// compare across kinds, and write themselves as JSON fragments. Object entries keep their value
// as a variant_string; the JSON loader uses the other kinds to turn a scalar into text.
//
// Number texts are written and read in the classic locale whatever the process locale is.
#pragma once

#include <cstdint>
#include <string>

enum variant_type : int32_t {
    VARIANT_NULL = 0,
    VARIANT_INT8 = 1,
    VARIANT_INT16 = 2,
    VARIANT_INT32 = 3,
    VARIANT_INT64 = 4,
    VARIANT_UINT8 = 5,
    VARIANT_UINT16 = 6,
    VARIANT_UINT32 = 7,
    VARIANT_UINT64 = 8,
    VARIANT_BOOL = 9,
    VARIANT_FLOAT = 10,
    VARIANT_DOUBLE = 11,
    VARIANT_STRING = 12,
    // Recorded by the base before the concrete kind records its own code.
    VARIANT_UNSET = 13,
};

// Variants live as members and locals of their concrete class; the destructor is protected and
// not virtual because a variant is never deleted through this base.
class variant_base {
  public:
    variant_type GetType() const { return m_type; }

    virtual void Set(const std::string& text) = 0;
    // Each Get writes the converted value into its argument and returns that argument.
    virtual signed char& Get(signed char& out) const = 0;
    virtual short& Get(short& out) const = 0;
    virtual int& Get(int& out) const = 0;
    virtual long long& Get(long long& out) const = 0;
    virtual unsigned char& Get(unsigned char& out) const = 0;
    virtual unsigned short& Get(unsigned short& out) const = 0;
    virtual unsigned int& Get(unsigned int& out) const = 0;
    virtual unsigned long long& Get(unsigned long long& out) const = 0;
    virtual bool& Get(bool& out) const = 0;
    virtual float& Get(float& out) const = 0;
    virtual double& Get(double& out) const = 0;
    virtual std::string& Get(std::string& out) const = 0;
    virtual bool lt(const variant_base& x) const = 0;
    virtual bool eq(const variant_base& x) const = 0;
    virtual bool ne(const variant_base& x) const;
    virtual bool le(const variant_base& x) const;
    virtual bool gt(const variant_base& x) const;
    virtual bool ge(const variant_base& x) const;
    virtual bool IsUnsigned() const = 0;
    virtual bool IsNumeric() const = 0;
    virtual bool IsInteger() const = 0;
    virtual bool IsNegative() const = 0;
    virtual unsigned int GetSize() const = 0;
    virtual std::string GetJSON() const = 0;
    virtual std::string GetString() const;

  protected:
    variant_base() : m_type(VARIANT_UNSET) {}
    variant_base(const variant_base&) = default;
    variant_base& operator=(const variant_base&) = default;
    ~variant_base() = default;

    variant_type m_type;
};

// Routes every Get overload to the kind's own conversion template `to<T>()`.
template <class Kind>
class variant_kind : public variant_base {
  public:
    signed char& Get(signed char& out) const override;
    short& Get(short& out) const override;
    int& Get(int& out) const override;
    long long& Get(long long& out) const override;
    unsigned char& Get(unsigned char& out) const override;
    unsigned short& Get(unsigned short& out) const override;
    unsigned int& Get(unsigned int& out) const override;
    unsigned long long& Get(unsigned long long& out) const override;
    bool& Get(bool& out) const override;
    float& Get(float& out) const override;
    double& Get(double& out) const override;
    std::string& Get(std::string& out) const override;

  protected:
    variant_kind() = default;
    variant_kind(const variant_kind&) = default;
    variant_kind& operator=(const variant_kind&) = default;
    ~variant_kind() = default;
};

class variant_null : public variant_kind<variant_null> {
  public:
    variant_null();

    void Set(const std::string& text) override;
    bool lt(const variant_base& x) const override;
    bool eq(const variant_base& x) const override;
    bool ne(const variant_base& x) const override;
    bool le(const variant_base& x) const override;
    bool gt(const variant_base& x) const override;
    bool ge(const variant_base& x) const override;
    bool IsUnsigned() const override;
    bool IsNumeric() const override;
    bool IsInteger() const override;
    bool IsNegative() const override;
    unsigned int GetSize() const override;
    std::string GetJSON() const override;

  private:
    friend class variant_kind<variant_null>;
    template <typename T>
    T to() const;
};

class variant_bool : public variant_kind<variant_bool> {
  public:
    explicit variant_bool(bool value);

    void Set(const std::string& text) override;
    bool lt(const variant_base& x) const override;
    bool eq(const variant_base& x) const override;
    bool ne(const variant_base& x) const override;
    bool le(const variant_base& x) const override;
    bool gt(const variant_base& x) const override;
    bool ge(const variant_base& x) const override;
    bool IsUnsigned() const override;
    bool IsNumeric() const override;
    bool IsInteger() const override;
    bool IsNegative() const override;
    unsigned int GetSize() const override;
    std::string GetJSON() const override;

  private:
    friend class variant_kind<variant_bool>;
    template <typename T>
    T to() const;

    bool m_value;
};

// A 32-bit integer kind: instances for int (VARIANT_INT32) and unsigned int (VARIANT_UINT32).
template <typename T, variant_type V>
class variant_int : public variant_kind<variant_int<T, V>> {
  public:
    explicit variant_int(T value);

    void Set(const std::string& text) override;
    bool lt(const variant_base& x) const override;
    bool eq(const variant_base& x) const override;
    bool IsUnsigned() const override;
    bool IsNumeric() const override;
    bool IsInteger() const override;
    bool IsNegative() const override;
    unsigned int GetSize() const override;
    std::string GetJSON() const override;

  private:
    friend class variant_kind<variant_int<T, V>>;
    template <typename U>
    U to() const;

    T m_value;
};

// A floating kind: the instance for double (VARIANT_DOUBLE). It compares with every numeric
// kind as doubles.
template <typename T, variant_type V>
class variant_fp : public variant_kind<variant_fp<T, V>> {
  public:
    explicit variant_fp(T value);

    void Set(const std::string& text) override;
    bool lt(const variant_base& x) const override;
    bool eq(const variant_base& x) const override;
    bool IsUnsigned() const override;
    bool IsNumeric() const override;
    bool IsInteger() const override;
    bool IsNegative() const override;
    unsigned int GetSize() const override;
    std::string GetJSON() const override;

  private:
    friend class variant_kind<variant_fp<T, V>>;
    template <typename U>
    U to() const;

    T m_value;
};

// Text of any bytes; it compares with every kind as text.
class variant_string : public variant_kind<variant_string> {
  public:
    explicit variant_string(const std::string& text);
    variant_string(const variant_string&) = default;
    variant_string& operator=(const variant_string&) = default;

    void Set(const std::string& text) override;
    bool lt(const variant_base& x) const override;
    bool eq(const variant_base& x) const override;
    bool le(const variant_base& x) const override;
    bool gt(const variant_base& x) const override;
    bool ge(const variant_base& x) const override;
    bool IsUnsigned() const override;
    bool IsNumeric() const override;
    bool IsInteger() const override;
    bool IsNegative() const override;
    unsigned int GetSize() const override;
    std::string GetJSON() const override;

    // The Get(long long&), Get(unsigned long long&) and Get(bool&) rules.
    long long GetLongLong() const;
    unsigned long long GetULongLong() const;
    bool GetBool() const;

  private:
    friend class variant_kind<variant_string>;
    template <typename T>
    T to() const;

    std::string m_text;
};

using variant_int32 = variant_int<int, VARIANT_INT32>;
using variant_uint32 = variant_int<unsigned int, VARIANT_UINT32>;
using variant_double = variant_fp<double, VARIANT_DOUBLE>;

// The kinds that exist are built once, in Variant.cpp.
extern template class variant_kind<variant_null>;
extern template class variant_kind<variant_bool>;
extern template class variant_kind<variant_int32>;
extern template class variant_kind<variant_uint32>;
extern template class variant_kind<variant_double>;
extern template class variant_kind<variant_string>;
extern template class variant_int<int, VARIANT_INT32>;
extern template class variant_int<unsigned int, VARIANT_UINT32>;
extern template class variant_fp<double, VARIANT_DOUBLE>;
