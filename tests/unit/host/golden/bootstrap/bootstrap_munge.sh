set -e
ROOT=${KT_ROOT:-}

source /etc/os-release
DISTRO=`echo $PLATFORM_ID | cut -d":" -f2`
if [ "$DISTRO" == "" ];
then
    echo "Can't detect distro from PLATFORM_ID in /etc/os-release"
    exit 1
fi

echo "Downloading the kestrune repository for $DISTRO"
curl --output /etc/yum.repos.d/kestrune.repo http://10.1.0.1:13201/api/repo?distro=$DISTRO

dnf clean all

set +e
echo "Checking for KT already installed"
rpm -qi kestrune-client > /dev/null 2>&1
RESULT=$?

set -e
if [ "${RESULT}" == 0 ]
then
    echo "Un-installing existing kestrune client package..."
    dnf remove -y --noautoremove kestrune-client kestrune
fi

echo "Installing kestrune client package..."
dnf install -y kestrune-client kestrune

echo "Setting up kt-clientd configuration..."
cat >$ROOT/etc/kestrune/kt-client.conf <<EOL
server: h
port: 13201
timeout: 30
plugin_backups: 5

EOL

echo "Synchronize time with server..."
@DATE@

echo "Installing munge..."
dnf install -y munge

echo "Pulling the munge key from root@10.1.0.1:"
mkdir -p /etc/munge/
scp -p -o StrictHostKeyChecking=accept-new root@10.1.0.1:/etc/munge/munge.key /etc/munge/munge.key

echo "Setting permissions for munge key..."
chown -R munge:munge /etc/munge
chmod 700 /etc/munge
chmod 400 /etc/munge/munge.key

echo "Starting munge daemon..."
systemctl enable munge
systemctl restart munge

echo "Starting client daemon..."
systemctl enable kt-clientd
systemctl restart kt-clientd

echo "Finished bootstrapping."
