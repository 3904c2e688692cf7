// The list properties of the module's classes. Reading one gives a view of
// the instance's own member, so that the edits a list takes (an item, a
// slice, append, extend) change the configuration that a module function
// then hands to the reader. Handing out a copy would let such an edit
// vanish without a word.
//
// A view reads as a plain list does (equality with a list, len, iteration,
// indexing, repr), and its getter keeps the signature text of the member's
// type. A member of fixed length (the 96 wells) takes only edits that keep
// that length; any other raises ValueError.
//
// Everything here is C++ called through the binding layer: no Python code
// runs, for the reason given at the enumeration converters.
#ifndef KELVAD_PYTHON_MODULE_LIST_VIEW_H
#define KELVAD_PYTHON_MODULE_LIST_VIEW_H

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "python_module/pybind.h"

namespace kelvad::python {

template <typename Container>
class list_view {
public:
    using item = typename Container::value_type;
    static constexpr bool kResizable = requires(Container& items) { items.resize(0); };

    // `owner` is the instance whose member `items` is: the view keeps it
    // alive, and with it the member.
    list_view(pybind11::object owner, Container& items) : owner_(std::move(owner)), items_(&items) {}

    pybind11::ssize_t size() const { return static_cast<pybind11::ssize_t>(items_->size()); }

    pybind11::list snapshot() const {
        pybind11::list copy(items_->size());
        for (std::size_t i = 0; i < items_->size(); ++i) {
            PyList_SET_ITEM(copy.ptr(), static_cast<pybind11::ssize_t>(i),
                            pybind11::cast((*items_)[i]).release().ptr());
        }
        return copy;
    }

    item get(pybind11::ssize_t index) const { return (*items_)[position(index, "list index out of range")]; }

    void set(pybind11::ssize_t index, item value) {
        (*items_)[position(index, "list assignment index out of range")] = value;
    }

    // Replaces the items of the slice, as a list's slice assignment does.
    void set_slice(const pybind11::slice& range, const pybind11::iterable& values) {
        const std::vector<item> converted = convert(values);
        const auto [start, stop, step, length] = bounds(range);
        if (step == 1) {
            splice(start, std::max(start, stop), converted);
            return;
        }
        if (converted.size() != length) {
            throw pybind11::value_error(fmt::format(
                "attempt to assign sequence of size {} to extended slice of size {}", converted.size(), length));
        }
        for (std::size_t i = 0; i < length; ++i) {
            (*items_)[static_cast<std::size_t>(start + static_cast<pybind11::ssize_t>(i) * step)] = converted[i];
        }
    }

    void append(item value) { splice(size(), size(), {value}); }

    void extend(const pybind11::iterable& values) { splice(size(), size(), convert(values)); }

private:
    struct slice_bounds {
        pybind11::ssize_t start;
        pybind11::ssize_t stop;
        pybind11::ssize_t step;
        std::size_t length;
    };

    std::size_t position(pybind11::ssize_t index, const char* out_of_range) const {
        if (index < 0) index += size();
        if (index < 0 || index >= size()) throw pybind11::index_error(out_of_range);
        return static_cast<std::size_t>(index);
    }

    slice_bounds bounds(const pybind11::slice& range) const {
        pybind11::ssize_t start = 0;
        pybind11::ssize_t stop = 0;
        pybind11::ssize_t step = 0;
        pybind11::ssize_t length = 0;
        if (!range.compute(size(), &start, &stop, &step, &length)) throw pybind11::error_already_set();
        return {start, stop, step, static_cast<std::size_t>(length)};
    }

    // Every item converted before any is stored, by the rules of the
    // property's setter, so that a refused item leaves the member as it was.
    static std::vector<item> convert(const pybind11::iterable& values) {
        std::vector<item> converted;
        for (const pybind11::handle value : values) {
            pybind11::detail::make_caster<item> caster;
            if (!caster.load(value, true)) {
                throw pybind11::type_error(fmt::format("an item of type {} cannot be stored in this list",
                                                       Py_TYPE(value.ptr())->tp_name));
            }
            converted.push_back(pybind11::detail::cast_op<item>(std::move(caster)));
        }
        return converted;
    }

    void refuse_length_change(std::size_t removed, std::size_t added) const {
        if (removed != added) {
            throw pybind11::value_error(
                fmt::format("this list holds exactly {} items: an edit may not change its length", size()));
        }
    }

    // Puts `values` in place of the items from `start` to `stop`.
    void splice(pybind11::ssize_t start, pybind11::ssize_t stop, const std::vector<item>& values) {
        const auto first = items_->begin() + start;
        const auto removed = static_cast<std::size_t>(stop - start);
        if constexpr (kResizable) {
            const auto kept = items_->erase(first, first + static_cast<std::ptrdiff_t>(removed));
            items_->insert(kept, values.begin(), values.end());
        } else {
            refuse_length_change(removed, values.size());
            std::copy(values.begin(), values.end(), first);
        }
    }

    pybind11::object owner_;
    Container* items_;
};

// What a list property's getter returns: the view, under the name of the
// member's own type in signature texts.
template <typename Container>
struct list_property_value {
    pybind11::object view;
};

// Registers the view class of `Container` inside `owner_class` (once per
// container type: each serves one property) and the read-write property
// `name` of `member`. Writing the property replaces the member as a whole,
// by the binding layer's rules for its type.
template <typename Owner, typename Container>
void def_list_property(pybind11::class_<Owner>& owner_class, const char* name, const char* view_name,
                       Container Owner::*member);

}  // namespace kelvad::python

namespace pybind11::detail {

template <typename Container>
struct type_caster<kelvad::python::list_property_value<Container>> {
    PYBIND11_TYPE_CASTER(kelvad::python::list_property_value<Container>, make_caster<Container>::name);

    bool load(handle /*src*/, bool /*convert*/) { return false; }

    static handle cast(const kelvad::python::list_property_value<Container>& src, return_value_policy /*policy*/,
                       handle /*parent*/) {
        return src.view.inc_ref();
    }
};

}  // namespace pybind11::detail

namespace kelvad::python {

template <typename Owner, typename Container>
void def_list_property(pybind11::class_<Owner>& owner_class, const char* name, const char* view_name,
                       Container Owner::*member) {
    namespace py = pybind11;
    using view = list_view<Container>;

    // A list and a view compare by their items; anything else is not equal,
    // as for a list.
    const auto compare = [](const view& self, const py::handle other, int operation) -> py::object {
        py::object items;
        if (PyList_Check(other.ptr())) {
            items = py::reinterpret_borrow<py::object>(other);
        } else if (py::isinstance<view>(other)) {
            items = other.cast<const view&>().snapshot();
        } else {
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        PyObject* const result = PyObject_RichCompare(self.snapshot().ptr(), items.ptr(), operation);
        if (result == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    };

    py::class_<view>(owner_class, view_name)
        .def("__len__", &view::size)
        .def("__getitem__", &view::get)
        .def("__getitem__", [](const view& self, const py::slice& range) { return py::object(self.snapshot()[range]); })
        .def("__setitem__", &view::set)
        .def("__setitem__", &view::set_slice)
        .def("__iter__", [](const view& self) { return py::iter(self.snapshot()); })
        .def("__eq__", [compare](const view& self, py::handle other) { return compare(self, other, Py_EQ); })
        .def("__ne__", [compare](const view& self, py::handle other) { return compare(self, other, Py_NE); })
        .def("__repr__", [](const view& self) { return py::repr(self.snapshot()); })
        .def("__iadd__",
             [](view& self, const py::iterable& values) -> view& {
                 self.extend(values);
                 return self;
             },
             // The view's own Python object, found by the binding layer from
             // the address (reference_internal would make it keep itself
             // alive).
             py::return_value_policy::reference)
        .def("append", &view::append)
        .def("extend", &view::extend);

    const auto read = [member](Owner& self) {
        // The instance that holds `self`, found by the binding layer from the
        // address.
        py::object owner = py::cast(self, py::return_value_policy::reference);
        return list_property_value<Container>{py::cast(view(owner, self.*member))};
    };
    const auto write = [member](Owner& self, const Container& items) { self.*member = items; };
    owner_class.def_property(name, py::cpp_function(read, py::is_method(owner_class)),
                             py::cpp_function(write, py::is_method(owner_class)));
}

}  // namespace kelvad::python

#endif
