library(testthat)
library(vorlap)

test_check("vorlap")
