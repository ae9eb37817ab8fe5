"""Commit, branch and repository from each CI system's own variables, and from git."""

import json
import shutil
import subprocess

import pytest

from quillon_agent.ci_detect import Detected, detect, detect_ci, detect_git, strip_userinfo, web_url

SHA = "0123456789abcdef0123456789abcdef01234567"
HEAD = "fedcba9876543210fedcba9876543210fedcba98"


def found(system, commit, branch, repository, source_url):
    return Detected(system=system, commit=commit, branch=branch, repository=repository, source_url=source_url)


GITHUB_PUSH = {"GITHUB_ACTIONS": "true", "GITHUB_SHA": SHA, "GITHUB_REF_NAME": "main", "GITHUB_HEAD_REF": "",
               "GITHUB_SERVER_URL": "https://github.example", "GITHUB_REPOSITORY": "team/api"}


# id: (variables, what is detected from them)
CI_CASES = {
    "github-push": (GITHUB_PUSH, found("GitHub Actions", SHA, "main", "api", "https://github.example/team/api")),
    "github-pull-request-without-event-file": (
        {**GITHUB_PUSH, "GITHUB_REF_NAME": "7/merge", "GITHUB_HEAD_REF": "feature/login"},
        found("GitHub Actions", SHA, "feature/login", "api", "https://github.example/team/api")),
    "gitlab-push": (
        {"GITLAB_CI": "true", "CI_COMMIT_SHA": SHA, "CI_COMMIT_REF_NAME": "main",
         "CI_PROJECT_URL": "https://gitlab.example/group/sub/api", "CI_PROJECT_NAME": "api",
         "CI_PROJECT_NAMESPACE": "group/sub"},
        found("GitLab CI", SHA, "main", "api", "https://gitlab.example/group/sub/api")),
    "gitlab-merged-results": (
        {"GITLAB_CI": "true", "CI_COMMIT_SHA": SHA, "CI_COMMIT_REF_NAME": "refs/merge-requests/3/merge",
         "CI_MERGE_REQUEST_SOURCE_BRANCH_NAME": "feature/login", "CI_MERGE_REQUEST_SOURCE_BRANCH_SHA": HEAD,
         "CI_PROJECT_URL": "https://gitlab.example/group/api", "CI_PROJECT_NAME": "api"},
        found("GitLab CI", HEAD, "feature/login", "api", "https://gitlab.example/group/api")),
    "jenkins-git-plugin": (
        {"JENKINS_URL": "https://ci.example/", "GIT_COMMIT": SHA, "GIT_BRANCH": "origin/release/2.0",
         "GIT_URL": "https://bot:s3cret@git.example/team/api.git"},
        found("Jenkins", SHA, "release/2.0", "api", "https://git.example/team/api")),
    "jenkins-change-request": (
        {"JENKINS_URL": "https://ci.example/", "GIT_COMMIT": SHA, "GIT_BRANCH": "PR-4", "BRANCH_NAME": "PR-4",
         "CHANGE_ID": "4", "CHANGE_BRANCH": "feature/login", "GIT_URL": "git@git.example:team/api.git"},
        found("Jenkins", SHA, "feature/login", "api", "https://git.example/team/api")),
    "azure-push": (
        {"TF_BUILD": "True", "BUILD_SOURCEVERSION": SHA, "BUILD_SOURCEBRANCH": "refs/heads/feature/login",
         "BUILD_SOURCEBRANCHNAME": "login", "BUILD_REPOSITORY_NAME": "api",
         "BUILD_REPOSITORY_URI": "https://org@dev.azure.example/org/project/_git/api"},
        found("Azure Pipelines", SHA, "feature/login", "api", "https://dev.azure.example/org/project/_git/api")),
    "azure-pull-request": (
        {"TF_BUILD": "True", "BUILD_SOURCEVERSION": SHA, "BUILD_SOURCEBRANCH": "refs/pull/9/merge",
         "BUILD_SOURCEBRANCHNAME": "merge", "SYSTEM_PULLREQUEST_SOURCEBRANCH": "refs/heads/feature/login",
         "SYSTEM_PULLREQUEST_SOURCECOMMITID": HEAD, "BUILD_REPOSITORY_NAME": "team/api",
         "BUILD_REPOSITORY_URI": "https://github.example/team/api"},
        found("Azure Pipelines", HEAD, "feature/login", "api", "https://github.example/team/api")),
    "bitbucket": (
        {"BITBUCKET_BUILD_NUMBER": "12", "BITBUCKET_COMMIT": SHA, "BITBUCKET_BRANCH": "feature/login",
         "BITBUCKET_REPO_SLUG": "api", "BITBUCKET_GIT_HTTP_ORIGIN": "http://bitbucket.example/team/api"},
        found("Bitbucket Pipelines", SHA, "feature/login", "api", "http://bitbucket.example/team/api")),
    "circleci": (
        {"CIRCLECI": "true", "CIRCLE_SHA1": SHA, "CIRCLE_BRANCH": "main", "CIRCLE_PROJECT_REPONAME": "api",
         "CIRCLE_REPOSITORY_URL": "git@github.example:team/api.git"},
        found("CircleCI", SHA, "main", "api", "https://github.example/team/api")),
}


@pytest.mark.parametrize("env, expected", CI_CASES.values(), ids=CI_CASES)
def test_each_ci_system_is_read_from_its_variables(env, expected):
    assert detect_ci({"PATH": "/usr/bin", "CI": "true", **env}) == expected


def test_github_pull_request_reports_the_head_commit_not_the_merge_commit(tmp_path):
    event = tmp_path / "event.json"
    event.write_text(json.dumps({"pull_request": {"head": {"sha": HEAD, "ref": "feature/login"}}}))
    env = {**GITHUB_PUSH, "GITHUB_REF_NAME": "7/merge", "GITHUB_HEAD_REF": "feature/login",
           "GITHUB_EVENT_PATH": str(event)}
    assert (detect_ci(env).commit, detect_ci(env).branch) == (HEAD, "feature/login")


@pytest.mark.parametrize("env", [{}, {"CI": "true"}, {"GITHUB_ACTIONS": "false"}, {"TF_BUILD": ""}])
def test_no_ci_system(env):
    assert detect_ci(env) is None


@pytest.mark.parametrize("url, expected", [
    ("https://git.example/team/api.git", "https://git.example/team/api"),
    ("https://x-token:glpat-123@git.example/team/api/", "https://git.example/team/api"),
    ("https://user@git.example:8443/team/api", "https://git.example:8443/team/api"),
    ("git@git.example:team/api.git", "https://git.example/team/api"),
    ("ssh://git@git.example:2222/team/api.git", "https://git.example/team/api"),
    ("https://git.example/team/api?private_token=x#readme", "https://git.example/team/api"),
    ("", None), ("http://[broken/team/api", None),
])
def test_web_url_of_a_clone_url(url, expected):
    assert web_url(url) == expected


@pytest.mark.parametrize("url, expected", [
    ("https://user:pass@git.example/team", "https://git.example/team"),
    ("https://git.example/a@b", "https://git.example/a@b"),
    ("http://tok@[broken/x", "http://[broken/x"),
])
def test_user_information_is_removed(url, expected):
    assert strip_userinfo(url) == expected


needs_git = pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")


def git(cwd, *args):
    return subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.com", *args],
                          cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


@pytest.fixture
def checkout(tmp_path):
    repo = tmp_path / "api"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "feature/login")
    git(repo, "commit", "-q", "--allow-empty", "-m", "first")
    git(repo, "remote", "add", "origin", "https://ci-bot:tok3n@git.example/team/api.git")
    return repo


@needs_git
def test_git_in_the_working_directory(checkout):
    head = git(checkout, "rev-parse", "HEAD")
    assert detect({}, str(checkout)) == found("git", head, "feature/login", "api", "https://git.example/team/api")


@needs_git
def test_git_fills_what_the_ci_variables_leave_out(checkout):
    # A Jenkins job without the git plugin's variables.
    detected = detect({"JENKINS_URL": "https://ci.example/", "GIT_COMMIT": SHA}, str(checkout))
    assert detected == found("Jenkins", SHA, "feature/login", "api", "https://git.example/team/api")


@needs_git
def test_git_detached_head_without_origin_names_no_branch(checkout):
    git(checkout, "remote", "remove", "origin")
    git(checkout, "checkout", "-q", "--detach")
    detected = detect_git(str(checkout))
    assert (detected.branch, detected.repository, detected.source_url) == (None, "api", None)


@needs_git
def test_outside_a_repository_git_says_why(tmp_path):
    detected = detect({}, str(tmp_path))
    assert detected.missing() == ["commit", "branch", "repository", "source_url"]
    assert "not a git repository" in detected.git_problem
