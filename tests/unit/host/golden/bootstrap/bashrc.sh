cat <<EOF >> ~/.bashrc
echo "Kestrune Health Report"
echo "--------------------------"
# Remove --summary for full report instead
kt-health --summary
echo "--------------------------"
EOF
echo "Source ~/.bashrc or open new terminal for changes to take effect"
