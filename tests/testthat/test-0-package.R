# The installed package as R sees it.
test_that("the package loads with its shared library", {
  expect_true("vorlap" %in% loadedNamespaces())
  expect_true(any(vapply(getLoadedDLLs(), function(d) d[["name"]] == "vorlap", logical(1))))
})
