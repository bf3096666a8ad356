// Collection, object and string helpers, and a template compiled to a function at run time.
import {camelCase, chunk, cloneDeep, flattenDeep, get, groupBy, isEqual, kebabCase, memoize, merge, padStart, range,
        set, sortBy, template, uniqBy, words, zipObject} from "lodash-es";

export function results() {
    const users = [{name: "ann", age: 31, team: "a"}, {name: "bob", age: 25, team: "b"}, {name: "cy", age: 31, team: "a"}];
    const nested = {a: [{b: {c: 3}}]};
    const copy = cloneDeep(nested);
    set(copy, "a[0].b.d", 4);
    const square = memoize(n => n * n);
    const greet = template("hello <%= d.name %>: <% for (const t of d.tags) { %>[<%- t %>]<% } %>", {variable: "d"});
    return {
        chunks: chunk(range(7), 3),
        groups: groupBy(users, "team"),
        sorted: sortBy(users, ["age", "name"]).map(u => u.name),
        merged: merge({a: {x: 1}}, {a: {y: 2}, b: [1]}),
        deep: get(copy, "a[0].b"),
        unchanged: get(nested, "a[0].b.d", "none"),
        equal: [isEqual(nested, cloneDeep(nested)), isEqual(nested, copy)],
        flat: flattenDeep([1, [2, [3, [4]]]]),
        unique: uniqBy(users, "age").length,
        strings: [camelCase("Foo Bar-baz"), kebabCase("fooBarBaz"), padStart("7", 3, "0"), words("one, two & three")],
        zipped: zipObject(["a", "b"], [1, 2]),
        squares: [square(9), square(9), square.cache.size],
        greeting: greet({name: "<ann>", tags: ["x", "<y>"]}),
    };
}
